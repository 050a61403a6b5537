#include "git/library.hpp"

#include "git/filter_driver.hpp"

#include <git2.h>

#include <cassert>
#include <cstddef>

namespace git {

Library::Library() {
    git_libgit2_init();
    // Before any repository is opened: libgit2 builds a file's filter list from the registry,
    // and without the bridge clean/smudge drivers would be skipped silently. Registration only
    // fails when memory runs out.
    [[maybe_unused]] const auto registered = register_filter_drivers();
    assert(registered.has_value());
    // libgit2 caches only trees smaller than 4 KiB. The root tree of a large repository is far
    // bigger, and the backup looks paths up in it hundreds of times: keep trees up to 1 MiB.
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<std::size_t>(1) << 20);
}

Library::~Library() {
    git_libgit2_shutdown();
}

}  // namespace git
