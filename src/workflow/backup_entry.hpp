#pragma once

#include "git/index/index_file.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workflow {

// frondelle's entries on the stash, and what can be known about a run from its entry alone.
//
// An entry is an ordinary git stash entry whose commit message is exactly its subject ("frondelle
// automatic backup"), the line `git stash list` shows and scripts look for. What git's layout has
// no place for goes into parents after the third, which git takes for the untracked files (an
// untracked-files commit, empty when there were none, comes first then). They are told apart by
// their messages:
//
// - "frondelle: run record" holds, as trailers of its message, what the entry records about the
//   run, and in its tree the bytes of files that checking out their blob would not give back byte
//   for byte, at their paths:
//
//     frondelle: run record
//
//     Frondelle-Worktree: worktrees/feature
//     Frondelle-Mode: 0600 secret.txt
//
//   "Frondelle-Worktree" names the working tree the entry belongs to (linked worktrees share
//   refs/stash): its git directory relative to the repository's common one, "." for the main
//   working tree. Each "Frondelle-Mode" line gives the permission bits of a file whose bits are
//   not the usual 0644 (0755 for an executable), so that restoring it gives it back exactly, and
//   of a directory above an untracked file whose bits are not 0755, named with a trailing '/'; the
//   path is quoted the way git quotes paths when it needs to be. An entry of the main working tree
//   with nothing of the kind to record has no run record.
// - "frondelle: unmerged entries" holds the stages of the index's conflicts at "<stage>/<path>",
//   which no index-state tree can hold.
//
// Entries written before the run record existed carry the trailers in their own message, after
// the subject, and the bytes in a parent "frondelle: exact content"; both are still read.

inline constexpr std::string_view backup_subject = "frondelle automatic backup";
inline constexpr std::string_view saved_subject = "frondelle: changes made during the run";
inline constexpr std::string_view record_subject = "frondelle: run record";
inline constexpr std::string_view exact_content_message = "frondelle: exact content";  // older entries
inline constexpr std::string_view unmerged_message = "frondelle: unmerged entries";

// The permission bits a file of `filemode` (100644 or 100755) gets when nothing is recorded.
mode_t usual_permissions(std::uint32_t filemode);

// The working tree of `repo` as entries name it.
std::string worktree_name(git_repository* repo);

// The message of an entry's run record: its subject, then the trailers.
std::string record_message(std::string_view worktree, const std::map<util::RepoPath, mode_t>& permissions);

// Whether an entry of `worktree` with `permissions` and `exact_files` exact contents needs a record.
bool needs_record(std::string_view worktree, const std::map<util::RepoPath, mode_t>& permissions,
                  std::size_t exact_files);

// One entry of the stash, newest first, as its reflog lists it.
struct StashEntry {
    git_oid id{};
    std::string subject;  // the first line of the entry's commit message
    std::string worktree; // from the run record's trailer; "." for entries that have none
    git_time_t time = 0;  // when the entry was made (its commit's time)
};

// The entries of refs/stash, newest first; none when there is no stash.
util::Result<std::vector<StashEntry>> stash_entries(git_repository* repo);

// Everything a frondelle entry records, read back from the entry alone.
struct BackupRecord {
    enum class Kind : std::uint8_t { Backup, SavedChanges };
    Kind kind = Kind::Backup;
    git_oid id{};
    std::string worktree;
    git_oid base_commit{};
    git_oid base_tree{};
    git_oid index_tree{};
    git_oid work_tree{};
    std::optional<git_oid> untracked_tree;
    std::map<util::RepoPath, mode_t> permissions;
    std::map<util::RepoPath, git_oid> exact_content;
    // The conflicts of the index, each path's stages in stage order.
    std::map<util::RepoPath, std::vector<git::StageEntry>> unmerged;
};

// Reads the entry `id`; fails when it is not one of frondelle's.
util::Result<BackupRecord> read_record(git_repository* repo, const git_oid& id);

// The path of the working tree `worktree` names, when the repository still knows it.
std::optional<std::string> worktree_path(git_repository* repo, std::string_view worktree);

}  // namespace workflow
