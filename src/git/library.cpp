#include "git/library.hpp"

#include "git/filter_driver.hpp"

#include <git2.h>

#include <cstddef>

namespace git {

util::Result<Library> Library::start() {
    git_libgit2_init();
    Library library;  // shuts libgit2 down again on the way out of a failure
    // Before any repository is opened: libgit2 builds a file's filter list from the registry.
    if (auto registered = register_filter_drivers(); !registered) {
        return util::fail("failed to register the filter drivers", registered);
    }
    // libgit2 caches only trees smaller than 4 KiB. The root tree of a large repository is far
    // bigger, and a run looks paths up in the backup's trees once per file: a directory of
    // 12,000 long names (a 2.7 MB tree) inflated again for each of them made staging take
    // minutes. Trees up to 64 MiB stay cached (within libgit2's overall cache limit).
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<std::size_t>(64) << 20);
    // Objects read from the database are not hashed again to check their ids, as git does not
    // check them on every read either (`git fsck` does); it costs a run several percent.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    // Every object a backup's trees and commits point at was read from the index or the object
    // database, or written a moment before: looking each one up again before writing the tree or
    // commit that names it doubles the cost of the backup and proves nothing.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    return library;
}

Library::~Library() {
    if (m_started) {
        git_libgit2_shutdown();
    }
}

}  // namespace git
