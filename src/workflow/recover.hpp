#pragma once

#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "git/index/index_file.hpp"
#include "util/result.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/put_back.hpp"
#include "workflow/run_lock.hpp"

#include <git2.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace workflow {

// Putting back the state a frondelle entry recorded, from the entry alone, whatever moment the
// run that made it died at: the working tree of the recorded paths, the index of the paths that
// were staged, the untracked files, and every other tracked file as the index has it.

// The working-tree targets of `record`: its dirty tracked files as captured (exact bytes where
// recorded), its missing files absent, its untracked files; for a backup also every staged path
// as it was.
util::Result<std::vector<WorktreeTarget>> record_targets(git_repository* repo, const BackupRecord& record);

// Every content `record` holds (base, index state, working-tree state, untracked files, exact
// bytes), and the index as it is: a file holding one of them can be overwritten losslessly.
util::Result<SafeContents> record_safe_contents(git_repository* repo, const BackupRecord& record);

// Tracked files, other than `exclude`, whose working-tree state differs from the index, brought
// back to it; intent-to-add, skip-worktree and submodule entries are left alone. `permissions`
// gives the bits of files whose bits are known. `index` is the repository's index as it is now,
// read once by the caller, who also needs it for what is safe to overwrite; `conversions` tells
// which of its paths convert content.
util::Result<std::vector<WorktreeTarget>> reset_targets(git_repository* repo, const git::Conversions& conversions,
                                                        const git::IndexFile& index, const util::RepoPathSet& exclude,
                                                        const std::map<util::RepoPath, mode_t>& permissions);

struct RestoreOutcome {
    std::vector<std::pair<util::RepoPath, std::string>> skipped;
    std::optional<git_oid> saved;
};

// Puts back everything `record` recorded, saving first whatever it would overwrite that exists
// nowhere else, except in `commands_output`: files whose content is the commands' own output (the
// files handed to the commands of a run that failed this very moment). The entry itself is left
// on the stash.
util::Result<RestoreOutcome> restore_record(git_repository* repo, const WorktreeWriter& writer,
                                            const BackupRecord& record, const RunLock& run_lock,
                                            const util::RepoPathSet& commands_output = {});

// Shows `outcome` under `line`: a line for the saved changes, the paths that were skipped.
void show_restore_outcome(git_repository* repo, const report::Line& line, const RestoreOutcome& outcome);

// `frondelle recover [ID]`: recovers the entry `id` (default: this working tree's newest backup)
// and drops it once everything is back.
util::Result<void> recover(const std::optional<std::string>& id, const report::Line& parent);

// Adds one warning line under `parent` when the stash holds the backup of an interrupted run of
// the working tree of `repo` (and no run is in progress there).
void warn_about_interrupted_run(git_repository* repo, const report::Line& parent);

// The same for the repository around the current directory; nothing when there is none.
void warn_about_interrupted_run_here(const report::Line& parent);

}  // namespace workflow
