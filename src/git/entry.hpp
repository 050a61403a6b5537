#pragma once

#include "util/repo_path.hpp"

#include <git2.h>

#include <cstdint>

namespace git {

// One non-tree entry at a repository path: a blob (GIT_FILEMODE_BLOB, GIT_FILEMODE_BLOB_EXECUTABLE),
// a symbolic link (GIT_FILEMODE_LINK) or a submodule commit (GIT_FILEMODE_COMMIT).
struct Entry {
    util::RepoPath path;
    git_oid id{};
    std::uint32_t mode = 0;
};

// Whether `mode` is one of the four modes above.
inline bool is_entry_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK ||
           mode == GIT_FILEMODE_COMMIT;
}

}  // namespace git
