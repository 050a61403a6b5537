#pragma once

#include <git2.h>

#include <memory>
#include <string_view>

namespace git {

// SHA-1 over a stream of bytes, for the checksums of the files git writes (the index trailer and
// the hash over its extension headers). Move-only.
class Sha1 {
public:
    Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;
    ~Sha1();

    void update(std::string_view bytes);
    // The digest of everything given so far; the hasher starts over afterwards.
    git_oid finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace git
