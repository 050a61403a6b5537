#pragma once

#include "git/owners.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>

namespace git {

// Finds and opens the repository that contains `start`, the way git does inside a hook:
// `GIT_DIR`, `GIT_WORK_TREE`, `GIT_CEILING_DIRECTORIES` and `GIT_INDEX_FILE` are honoured (git runs
// the pre-commit hook of `git commit -a` with `GIT_INDEX_FILE` naming the index it prepared).
// Returns nullopt when there is no repository at or above `start`; every other failure (an
// unsafe owner, an unreadable configuration) is an error.
util::Result<std::optional<Repository>> discover(const std::filesystem::path& start);

// The path of the index file the repository reads and writes (the one `GIT_INDEX_FILE` named,
// if it was set). Our lock file for the index is this path plus ".lock".
util::Result<std::filesystem::path> index_path(git_repository* repo);

// The working tree's root without a trailing separator.
std::filesystem::path work_dir(git_repository* repo);

}  // namespace git
