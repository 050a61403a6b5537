#pragma once

namespace git {

// Initialises libgit2 for the life of the process and shuts it down again. Exactly one lives in
// `main` (and one per test binary); every other libgit2 call happens while it exists.
class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

}  // namespace git
