#pragma once

#include "git/entry.hpp"
#include "git/index/index_file.hpp"
#include "git/owners.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <vector>

namespace git {

// Why a tree could not be edited; every error of edit_tree and lookup_tree carries one, its
// message the failure itself.
enum class TreeEditError : std::uint8_t {
    Read,   // a tree or entry could not be read
    Edit,   // an entry is not one a tree can hold, or the removals could not be written
    Write,  // the tree with the insertions could not be written
};

// The tree `id`.
util::Result<Tree> lookup_tree(git_repository* repo, const git_oid& id);

// `base` (nullptr: the empty tree) with `removals` taken out and `upserts` put in, written to the
// object database. A removal of what is absent is no error, and an insertion replaces whatever
// stands in its way: a file where one of its parent directories belongs, a directory at its path.
// Of two upserts of one path the last wins, as in an index.
util::Result<git_oid> edit_tree(git_repository* repo, git_tree* base, const std::vector<util::RepoPath>& removals,
                                const std::vector<Entry>& upserts);

// Why index_tree failed.
enum class IndexTreeError : std::uint8_t {
    Unmerged,  // the index has entries of a conflict: it makes no tree
    Write,     // a tree could not be written
};

// Whether index_tree writes the trees it makes or only computes their ids.
enum class TreeWrite : std::uint8_t { Objects, IdsOnly };

// The tree the index's entries make, as `git write-tree` makes it: intent-to-add entries left
// out, a sparse directory entry as the tree it names, and an empty directory left out. Every
// directory the cache tree holds as valid is taken from it without looking at its entries, so
// an index with a few changed paths costs a few trees, not the whole repository's.
util::Result<git_oid> index_tree(git_repository* repo, const IndexFile& index, TreeWrite write);

// The empty tree, written to the object database. Error: the library's.
util::Result<git_oid> write_empty_tree(git_repository* repo);

}  // namespace git
