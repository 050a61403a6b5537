#pragma once

#include "report/display.hpp"
#include "selection/file_selection.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup_guard.hpp"
#include "workflow/run_lock.hpp"
#include "workflow/run_request.hpp"

#include <git2.h>

#include <filesystem>
#include <vector>

namespace workflow {

// Records the index, every dirty tracked file and (for StashScope::Untracked) the untracked
// files as a stash entry in git's layout, and returns the guard. Changes neither the index nor
// the working tree. When there is nothing to save, no entry is made (the backup has no `entry`).
[[nodiscard]] util::Result<BackupGuard> back_up(git_repository* repo, const std::filesystem::path& work_dir,
                                                const selection::FileSelection& selection, StashScope scope,
                                                const report::Line& parent, const RunLock& run_lock);

// Saves the files and links at `paths` as they are now in a stash entry of their own, "frondelle:
// changes made during the run", so that what is about to be overwritten and exists nowhere else
// is kept: tracked paths in its working-tree state, the others as its untracked files, with the
// index as it is now. Returns the entry's id.
util::Result<git_oid> save_changes(git_repository* repo, const std::filesystem::path& work_dir,
                                   const std::vector<util::RepoPath>& paths);

// Removes the entry `id` from the stash, keeping every other entry in order. Both the reference
// and its reflog are locked up front (a lock another process holds is waited for briefly) and
// noted in `run_lock`'s journal while held.
util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& id, const RunLock& run_lock);

}  // namespace workflow
