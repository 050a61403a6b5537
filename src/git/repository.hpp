#pragma once

#include "git/owners.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace git {

// Finds and opens the repository that contains `start`, the way git does inside a hook:
// `GIT_DIR`, `GIT_WORK_TREE`, `GIT_CEILING_DIRECTORIES` and `GIT_INDEX_FILE` are honoured (git runs
// the pre-commit hook of `git commit -a` with `GIT_INDEX_FILE` naming the index it prepared).
// Returns nullopt when there is no repository at or above `start`; every other failure (an
// unsafe owner, an unreadable configuration) is an error.
util::Result<std::optional<Repository>> discover(const std::filesystem::path& start);

// The repository the current directory belongs to, found as discover() finds it, which must have
// a working tree. Fails with "could not find repository at '<dir>'" (the library's own words) when
// there is none, and with "bare repository" for one without a working tree.
util::Result<Repository> open_from_current_dir();

// Which step of current_index failed; its errors carry one, their message the library's.
enum class CurrentIndexError : std::uint8_t { Open, Read };

// The repository's own index object, read again from its file when another process changed the
// file since it was loaded; an index file that does not exist yet reads as empty. Changes made
// through the object are seen by every later caller.
util::Result<Index> current_index(git_repository* repo);

// The path of the index file the repository reads and writes (the one `GIT_INDEX_FILE` named,
// if it was set). Our lock file for the index is this path plus ".lock".
util::Result<std::filesystem::path> index_path(git_repository* repo);

// The value of the environment variable `name` when it is set and not empty, as git reads its own
// variables (an empty GIT_DIR counts as unset); nullptr otherwise.
const char* env_value(const char* name);

// The working tree's root without a trailing separator.
std::filesystem::path work_dir(git_repository* repo);

}  // namespace git
