#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup.hpp"

namespace workflow {

// Before the tasks run: removes the untracked files (they are in the backup) and puts the index
// content into the working tree for the hidden paths, so that the tasks see exactly what will be
// committed.
util::Result<void> hide_unstaged(BackupState& state, const util::RepoPathSet& untracked);

// After the tasks succeeded: stages what they changed in the linted files (holding the index
// lock for the whole update), brings back the unstaged edits, and merges the tasks' changes into
// them where a three-way merge resolves cleanly. Skipped merges are listed under a warning line
// below `line`.
util::Result<void> apply_results(BackupState& state, const report::Line& line);

}  // namespace workflow
