#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup_guard.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace workflow {

// Before the tasks run: removes the untracked files (they are in the backup) and puts the index
// content into the working tree for the hidden paths, so that the tasks see exactly what will be
// committed.
util::Result<void> hide_unstaged(const BackupGuard& guard, const util::RepoPathSet& untracked);

// Whether the tasks may leave the index equal to HEAD's tree, which makes the commit empty.
enum class EmptyIndex : std::uint8_t { Refuse, Allow };

// After the tasks succeeded: stages what they changed in the linted files (holding the index
// lock for the whole update), brings back the unstaged edits, and merges the tasks' changes into
// them where a three-way merge resolves cleanly. Skipped merges are listed under a warning line
// below `line`. With EmptyIndex::Refuse, an update that would make the index equal HEAD's tree
// (the tasks undid every staged change) is not written: it fails with WorkflowError::EmptyCommit
// and everything stays as it was for the revert. Once the results are staged the guard's restore
// has begun. Returns the linted files whose staged content changed, in path order.
util::Result<std::vector<util::RepoPath>> apply_results(BackupGuard& guard, const report::Line& line,
                                        EmptyIndex empty = EmptyIndex::Refuse);

}  // namespace workflow
