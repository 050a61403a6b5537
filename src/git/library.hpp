#pragma once

#include "util/result.hpp"

#include <utility>

namespace git {

// Initialises libgit2 for the life of the process and shuts it down again. Exactly one lives in
// `main` (and one per test binary); every other libgit2 call happens while it exists. Move-only.
class [[nodiscard]] Library {
public:
    // Initialises libgit2 and registers the bridge for clean/smudge filter drivers. When the
    // registration fails (it only does when memory runs out), libgit2 is shut down again and the
    // failure returned: without the bridge, filter drivers would be skipped silently.
    static util::Result<Library> start();

    Library(Library&& other) noexcept : m_started(std::exchange(other.m_started, false)) {}
    Library& operator=(Library&&) = delete;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

private:
    Library() = default;

    bool m_started = true;  // false once moved from
};

}  // namespace git
