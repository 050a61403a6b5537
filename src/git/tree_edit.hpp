#pragma once

#include "git/entry.hpp"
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

// The empty tree, written to the object database. Error: the library's.
util::Result<git_oid> write_empty_tree(git_repository* repo);

}  // namespace git
