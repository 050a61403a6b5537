#pragma once

#include "git/index/lock_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stash as git keeps it: entries are commits that `refs/stash` and its reflog list, newest
// first, and `git stash list`, `apply` and `drop` work on them.
namespace git {

inline constexpr const char* stash_ref = "refs/stash";

// A commit of `tree_id` with `parent_ids`, `sig` as author and committer, and `message` stored
// byte for byte with no encoding header: a stash commit git itself would accept. Error: the
// library's.
util::Result<git_oid> write_commit(git_repository* repo, const git_signature* sig, const char* message,
                                   const git_oid& tree_id, const std::vector<git_oid>& parent_ids);

// Makes `id` the newest stash entry, logged with `message` as `git stash` logs its entries (the
// reflog is created if needed, or `git stash list` would not show the entry). A lock held by
// another process is waited for briefly, as git waits for a reference's lock. Error: the library's.
util::Result<void> push_stash(git_repository* repo, const git_oid& id, const git_signature* sig,
                              std::string_view message);

// The commit of every stash entry, newest first, as `git stash list` lists them (none without a
// reflog). Error: the library's.
util::Result<std::vector<git_oid>> stash_entry_ids(git_repository* repo);

// Why drop_stash_entry failed; every error it returns carries one.
enum class StashDropError : std::uint8_t {
    Lock,       // a lock is held: the message is the lock's own ("Unable to create '…': File exists")
    ReadLog,    // the reflog cannot be read or holds a line that is no reflog line
    Write,      // the message is the path of the file that could not be written; the cause says why
    DeleteRef,  // the reference or its reflog could not be removed
};

// Removes the entry `id` from the stash, keeping every other entry in order. Both the reference
// and its reflog are locked up front, so nobody can add an entry that would then be overwritten;
// a lock held by another process is waited for briefly (about a second), then fails. Without a
// reflog there is nothing to drop.
util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& id, const LockTaken& lock_taken);

// A stash entry's id as shown to the user: abbreviated as git abbreviates it, but never all
// decimal digits, which `git stash apply` would read as a position in the stash list
// (`stash@{n}`) instead of a commit. Such an id is lengthened until it holds a letter.
std::string stash_id_text(git_repository* repo, const git_oid& id);

}  // namespace git
