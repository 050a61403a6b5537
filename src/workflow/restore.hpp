#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup.hpp"
#include "workflow/put_back.hpp"
#include "workflow/recover.hpp"

#include <filesystem>

namespace workflow {

// Which paths the restore routine works on.
enum class RestoreForm : std::uint8_t {
    // After a failed or cancelled run: everything the backup recorded, exactly as `frondelle
    // recover` puts it back (the index of the staged paths included), and every other changed
    // tracked file reset to the index.
    AfterFailure,
    // After a successful run: the hidden paths and the untracked files, and other changed tracked
    // files only beyond the partial scope.
    AfterSuccess,
};

// Puts the backed-up working state back, path by path: what cannot be restored is skipped and
// reported, everything else is restored, and whatever would be overwritten that exists nowhere
// else is saved first. Marks the guard finished first, so that it is tried at most once.
// After success, `replacements` gives other targets for some paths (merged content), and
// `unmerged` the paths whose staged change could not be merged into the user's content: what the
// working tree holds there is saved before the user's content replaces it, since only the index
// would have it otherwise.
util::Result<RestoreOutcome> restore_from_backup(BackupState& state, RestoreForm form,
                                                 const std::map<util::RepoPath, WorktreeTarget>& replacements = {},
                                                 const util::RepoPathSet& unmerged = {});

// Shows the outcome of a restore under `line` and turns skipped paths into an error.
util::Result<void> settle(git_repository* repo, const report::Line& line, util::Result<RestoreOutcome> outcome);

// Ends a default-mode run that got past the task run. `outcome` is that of applying the results
// (or of the revert); on success the backup is dropped (a failed drop is only a warning).
// Returns `Restore` when the restore routine had started and `outcome` is an error, which is then
// shown under `line` with the way to recover the backup by hand.
util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome);

}  // namespace workflow
