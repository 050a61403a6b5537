#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/backup.hpp"

#include <git2.h>

#include <filesystem>
#include <vector>

namespace workflow {

// Which sets the restore routine works on.
enum class RestoreForm : std::uint8_t {
    // After a failed or cancelled run: remove `deleted`, write back `modified`, reset every other
    // changed tracked file to the index.
    AfterFailure,
    // After a successful run: remove `hidden_deleted`, write back `hidden_modified`, and reset
    // other changed tracked files only beyond the partial scope.
    AfterSuccess,
};

// Puts the backed-up working state back. Marks the guard finished first, so that it is tried at
// most once; the first failure ends it and what was written stays written.
util::Result<void> restore_from_backup(BackupState& state, RestoreForm form);

// Removes `path` below `work_dir`: a file or link is unlinked, a directory removed only when
// empty. A path that is already gone (or whose parent is no longer a directory) counts as removed.
util::Result<void> remove_worktree_path(const std::filesystem::path& work_dir, const util::RepoPath& path);

struct CheckoutEntry {
    util::RepoPath path;
    git_oid id{};
    std::uint32_t mode = 0;
};

// Writes exactly these entries into the working tree in their working-tree form (smudge filters,
// line endings), replacing what is there and creating missing directories. Nothing else is
// touched: not the index file, not other files, and never a file through a symbolic link.
util::Result<void> check_out_entries(git_repository* repo, const std::filesystem::path& work_dir,
                                     std::vector<CheckoutEntry> entries);

// Ends a default-mode run that got past the task run. `outcome` is that of applying the results
// (or of the revert); on success the backup is dropped (a failed drop is only a warning).
// Returns `Restore` when the restore routine had started and `outcome` is an error, which is then
// shown under `line` with the way to recover the backup by hand.
util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome);

}  // namespace workflow
