/*
 * Keeps an OpenSSL digest context behind a heap-held State, so a Sha1 moves by moving one pointer.
 * The constructor sets the context up for SHA-1, update feeds it bytes, and finish takes the
 * digest into a git_oid.
 */
#include "git/index/sha1.hpp"

#include <openssl/evp.h>

#include <cassert>

namespace git {

struct Sha1::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : m_state(std::make_unique<State>()) {
    // Only allocation can fail here, and an allocation failure ends the program anyway.
    [[maybe_unused]] const int ok = EVP_DigestInit_ex(m_state->context, EVP_sha1(), nullptr);
    assert(ok == 1);
}

Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) {
    EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
}

git_oid Sha1::finish() {
    git_oid id{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_state->context, id.id, &size);
    assert(size == GIT_OID_RAWSZ);
    // Setting the context up again here is what lets one Sha1 hash several streams in turn without
    // being rebuilt.
    EVP_DigestInit_ex(m_state->context, EVP_sha1(), nullptr);
    return id;
}

}  // namespace git
