#pragma once

#include "util/result.hpp"
#include "workflow/run_lock.hpp"

#include <git2.h>

#include <filesystem>
#include <set>
#include <string>

namespace workflow {

// Backups whose run completed while their entry stayed on the stash: the run could not drop it
// (another process held the stash's lock for too long) or was killed while dropping it. Such an
// entry has nothing left to put back (the run's results are staged, the unstaged edits are back),
// and recovering it would undo that run: it is neither the backup of an interrupted run nor one
// for `recover` to take. They are listed, one id a line, in `frondelle/completed` in the working
// tree's own git directory, written only by the holder of the run lock.

// The ids (in hex) listed for the working tree whose git directory is `git_dir`.
std::set<std::string> completed_backups(const std::filesystem::path& git_dir);

// Lists `id` before its run drops it, so that neither a failed drop nor a kill halfway through
// leaves it looking like the backup of an interrupted run.
util::Result<void> mark_completed(const std::filesystem::path& git_dir, const git_oid& id);

// Takes `id` off the list once its entry is gone.
void unmark_completed(const std::filesystem::path& git_dir, const git_oid& id);

// Drops the listed entries still on the stash of `repo` (no longer held by anyone, with luck), and
// takes off the list those dropped or gone.
void drop_completed_backups(git_repository* repo, const RunLock& run_lock);

}  // namespace workflow
