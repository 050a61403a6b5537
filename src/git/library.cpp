#include "git/library.hpp"

#include "git/filter_driver.hpp"

#include <git2.h>

#include <cassert>

namespace git {

Library::Library() {
    git_libgit2_init();
    // Before any repository is opened: libgit2 builds a file's filter list from the registry,
    // and without the bridge clean/smudge drivers would be skipped silently. Registration only
    // fails when memory runs out.
    [[maybe_unused]] const auto registered = register_filter_drivers();
    assert(registered.has_value());
}

Library::~Library() {
    git_libgit2_shutdown();
}

}  // namespace git
