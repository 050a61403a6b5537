#pragma once

#include "git/index/index_file.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace selection {

// Which files a run works on.
struct SelectionMode {
    enum class Kind : std::uint8_t { Staged, Diff, Unstaged, Files, All };
    Kind kind = Kind::Staged;
    std::string revision;            // Diff: the revision text as typed
    std::vector<std::string> files;  // Files: the paths as typed, command-line order
};

// One difference between HEAD's tree (the empty tree on an unborn branch) and the index.
struct IndexChange {
    enum class Kind : std::uint8_t { Added, Deleted, Modified };
    Kind kind = Kind::Added;
    util::RepoPath path;
    std::size_t entry_position = 0;  // Added, Modified: position of the index entry
    std::uint32_t mode = 0;          // Added, Modified: index entry; Deleted: HEAD's tree
    git_oid id{};
    std::uint32_t previous_mode = 0;  // Modified only: HEAD's tree
    git_oid previous_id{};
};

struct FileSelection {
    std::vector<IndexChange> changes;  // Staged only, in the comparison's order
    util::RepoPathSet paths;           // every mode: the files the run works on
    util::RepoPathSet modified;        // Staged: tracked, differs from the index, not deleted
    util::RepoPathSet untracked;       // Staged with the untracked flag: untracked files, links
    util::RepoPathSet deleted;         // Staged: tracked, missing from the working tree
    // The index as read, with the stat data the comparison refreshed (Staged and Unstaged), for
    // whoever goes on to change it; null in the modes that do not compare the working tree.
    std::shared_ptr<git::IndexFile> index;
};

enum class SelectionError : std::uint8_t { Status, Revspec, NotARange, Workdir, Path };

// Decides which files a run works on. `work_dir` is the working tree's root as the repository
// reports it; `include_untracked` asks the default mode to list untracked files as well (the
// other modes ignore it). Only the default mode fills more than `paths`. The modes that compare
// the working tree with the index write refreshed stat data back to the index file where git
// would (see write_refreshed); nothing else in the repository is written.
// With `Files`, a directory stands for the files below it that `All` would select, and a path
// that lies outside the working tree or does not exist is a `Path` error naming it as typed.
// Errors carry a `SelectionError` kind.
util::Result<FileSelection> select_files(git_repository* repo, const std::filesystem::path& work_dir,
                                         bool include_untracked, const SelectionMode& mode);

// The same, with the directory that relative `--files` paths are taken from given explicitly
// instead of read from the process.
util::Result<FileSelection> select_files(git_repository* repo, const std::filesystem::path& work_dir,
                                         bool include_untracked, const SelectionMode& mode,
                                         const std::filesystem::path& current_dir);

}  // namespace selection
