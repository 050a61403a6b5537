#pragma once

#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace git {

// One side of a changed path: what a tree holds there.
struct TreeSide {
    git_oid id{};
    std::uint32_t mode = 0;
};

// A path whose entry differs between two trees: added (no `old`), deleted (no `now`), or changed
// in content or mode (both). A file that became a directory, or the other way round, is the
// file deleted and the directory's files added, as `git diff-tree -r` shows it.
struct TreeChange {
    std::string path;
    std::optional<TreeSide> old;
    std::optional<TreeSide> now;
};

// Every file-level difference between the trees `from` and `to`, in git's path order, each
// given to `visit` (which may stop the walk by failing). Subtrees with the same id on both sides
// are skipped without being read, so two trees that differ in a few places cost a few trees, not
// the whole repository's. Error: the library's, or the first of `visit`.
util::Result<void> diff_trees(git_repository* repo, const git_oid& from, const git_oid& to,
                              const std::function<util::Result<void>(const TreeChange&)>& visit);

}  // namespace git
