#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup_guard.hpp"
#include "workflow/put_back.hpp"
#include "workflow/recover.hpp"

#include <filesystem>

namespace workflow {

// Puts the backed-up working state back, path by path: what cannot be restored is skipped and
// reported, everything else is restored, and whatever would be overwritten that exists nowhere
// else is saved first. Only BackupGuard::restore calls it, so that the guard knows the restore has
// begun.
// After success, `replacements` gives other targets for some paths (merged content); what was just
// staged is in the index, so the commands' fixes that could not be merged into the user's content
// are kept there, not saved again. After failure, what the files handed to the commands hold is
// the commands' own output, undone without being saved.
util::Result<RestoreOutcome> restore_from_backup(const BackupGuard& guard, RestoreForm form,
                                                 const std::map<util::RepoPath, WorktreeTarget>& replacements = {});

// Shows the outcome of a restore under `line` and turns skipped paths into an error.
util::Result<void> settle(git_repository* repo, const report::Line& line, util::Result<RestoreOutcome> outcome);

}  // namespace workflow
