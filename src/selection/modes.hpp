#pragma once

// The selection modes behind select_files, and what they share. Only this folder includes it.

#include "git/index/index_file.hpp"
#include "git/owners.hpp"
#include "selection/file_selection.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The index as the run read it, and the file it came from.
struct LoadedIndex {
    std::shared_ptr<git::IndexFile> file;
    std::filesystem::path path;
    // core.untrackedCache added or dropped the untracked cache, as git does on reading an index:
    // `git status` writes the index for that.
    bool untracked_cache_changed = false;
};

// Reads the repository's index (the one GIT_INDEX_FILE names, if set) with our own reader, which
// takes every form git writes: split, sparse, any version. A missing file reads as empty.
util::Result<LoadedIndex> load_index(git_repository* repo);

// Writes what a selection refreshed (stat data, the untracked cache) back to the index file, as
// `git status` does, when git would: only if the file is still the one read, only if its lock
// can be taken at once (never waiting for it), and never into an index that is itself another
// process's lock file (git hands a commit hook such a temporary index through GIT_INDEX_FILE).
// Any failure leaves the file as it was and is not an error: the refresh only saves the next run
// some work.
void write_refreshed(git_repository* repo, const LoadedIndex& index);

}  // namespace selection
