#pragma once

// The selection modes behind select_files, and what they share. Only this folder includes it.

#include "git/owners.hpp"
#include "selection/file_selection.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selection {

// The default mode: HEAD against the index, and the index against the working tree.
util::Result<FileSelection> select_staged(git_repository* repo, const std::filesystem::path& work_dir,
                                          bool include_untracked);
// Tracked files that differ from the index, and untracked files.
util::Result<FileSelection> select_unstaged(git_repository* repo, const std::filesystem::path& work_dir);
// Every tracked file present in the working tree, and untracked files.
util::Result<FileSelection> select_all(git_repository* repo, const std::filesystem::path& work_dir);
// The files that `revision` (a single revision against HEAD, or a range) adds or changes.
util::Result<FileSelection> select_diff(git_repository* repo, const std::filesystem::path& work_dir,
                                        const std::string& revision);
// The paths typed on the command line, relative ones taken from `current_dir`.
util::Result<FileSelection> select_given(git_repository* repo, const std::filesystem::path& work_dir,
                                         const std::vector<std::string>& files,
                                         const std::filesystem::path& current_dir);

// `cause` under the `Status` kind: the comparison itself failed.
util::Error status_error(util::Error cause);

inline bool skips_worktree(const git_index_entry& entry) {
    return (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
}

// The repository's own index object, brought up to date with the file on disk. An index
// that does not exist yet reads as empty.
util::Result<git::Index> load_index(git_repository* repo);

// The first index entry for `path` (stage 1 for a conflict), as the index lookup finds it.
const git_index_entry* find_entry(git_index* index, const char* path, std::size_t* position = nullptr);

}  // namespace selection
