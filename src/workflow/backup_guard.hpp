#pragma once

#include "git/convert.hpp"
#include "git/index/index_file.hpp"
#include "git/owners.hpp"
#include "report/display.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/capture.hpp"
#include "workflow/put_back.hpp"
#include "workflow/recover.hpp"
#include "workflow/run_lock.hpp"
#include "workflow/worktree_files.hpp"

#include <git2.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace workflow {

// What one backup holds of the working tree, fixed once back_up returns. All of it can be read
// back from the stash entry alone (see read_record): the entry's trees hold the modified, deleted
// and untracked paths with their content, its message the permission bits, so that a later
// process puts the working tree back although this one is gone.
struct Backup {
    git_repository* repository = nullptr;  // owned by the run driver, outlives the guard
    std::filesystem::path work_dir;
    std::optional<git_oid> entry;  // the stash entry's commit; none when nothing needed saving
    util::RepoPathSet modified;    // tracked files that differed from the index
    util::RepoPathSet deleted;     // tracked files missing from the working tree
    util::RepoPathSet untracked;   // removed while the tasks run (scope untracked)
    // Permission bits of the captured and linted files that are not the usual 0644 or 0755, and
    // of the directories above untracked files that are not the usual 0755 (as "<dir>/"), as the
    // entry records them.
    std::map<util::RepoPath, mode_t> permissions;
};

// How this run works around its backup, decided from the selection and the stash scope and
// fixed once back_up returns.
struct RunPlan {
    util::RepoPathSet lint_paths;       // the files the tasks run on; their changes are staged
    util::RepoPathSet hidden_modified;  // shown to the tasks with their staged content
    util::RepoPathSet hidden_deleted;   // shown to the tasks with their staged content
    // The files handed to the commands. While the commands run these are theirs: what they hold
    // when a run fails is the commands' output (running them again gives it back), which the
    // revert undoes without keeping a copy. An edit saved to one of them meanwhile cannot be told
    // from theirs.
    util::RepoPathSet command_files;
    // Paths of `deleted` where something else stood before the run (a directory at the path, or
    // a file or link in place of a parent directory). They are neither hidden, nor staged, nor
    // removed: what stands there belongs to the user and is in no backup.
    util::RepoPathSet occupied;
    bool beyond_partial = false;  // the stash scope reaches past the partially staged files
    // As the backup recorded it; staging edits this object while its file is unchanged.
    std::shared_ptr<git::IndexFile> index;
    // Which paths convert content, decided for the index and attributes the backup saw.
    git::Conversions conversions = git::Conversions::look_up_each();
};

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

// What a revert came to.
enum class RevertOutcome : std::uint8_t {
    AsTheyWere,       // the files are as they were, or there was nothing left to revert
    LeftForRecovery,  // it failed: the stash entry stays, and the way to recover it was shown
};

// Owns one run's backup. Dropping it armed puts the working tree back from the backup (the
// "Reverting to stashed state" line), so every early return and every error path of a run
// reverts by itself. It disarms when the restore begins (the run's results are staged, or the
// working tree is being written back) and when it is dismissed; nothing else disarms it.
// Move-only; a moved-from guard holds nothing.
class [[nodiscard]] BackupGuard {
public:
    // `run_lock` is held by the run driver for longer than the guard lives.
    BackupGuard(Backup backup, RunPlan plan, report::Line parent, const RunLock& run_lock);
    BackupGuard(BackupGuard&&) noexcept = default;
    BackupGuard& operator=(BackupGuard&& other) noexcept;  // reverts what it held first
    BackupGuard(const BackupGuard&) = delete;
    BackupGuard& operator=(const BackupGuard&) = delete;
    ~BackupGuard();

    const Backup& backup() const { return m_state->backup; }
    const RunPlan& plan() const { return m_state->plan; }
    const RunLock& run_lock() const { return *m_state->run_lock; }
    // Every write of the run into the working tree goes through it.
    const WorktreeWriter& writer() const { return m_state->writer; }

    // The index as staging the results wrote it (null before): what the restore after success
    // compares the working tree with, instead of reading the file just written again.
    const std::shared_ptr<const git::IndexFile>& staged_index() const { return m_state->staged_index; }

    // The files the commands are handed (see RunPlan::command_files), known once the plan is.
    void set_command_files(util::RepoPathSet files) { m_state->plan.command_files = std::move(files); }
    void set_staged_index(std::shared_ptr<const git::IndexFile> index) { m_state->staged_index = std::move(index); }

    // True once the restore has begun: from then on a failure no longer reverts, it leaves the
    // stash entry for recovery.
    bool restore_begun() const { return m_state->progress == Progress::RestoreBegun; }

    // Disarms the guard because the restore begins: the run's results are about to be staged in
    // place of what the backup recorded, or the working tree to be written back.
    void begin_restore();

    // Puts the backed-up working state back, path by path, as restore_from_backup does; begins
    // the restore first, so that it is tried at most once.
    util::Result<RestoreOutcome> restore(RestoreForm form,
                                         const std::map<util::RepoPath, WorktreeTarget>& replacements = {});

    // Puts the working tree back from the backup now, under a "Reverting to stashed state" line
    // below the parent line, unless the guard is disarmed already. A failed revert shows the
    // error and the way to recover the stash entry. The guard is disarmed afterwards.
    RevertOutcome revert();

    // Disarms the guard without touching the working tree or the stash entry.
    void dismiss();

private:
    enum class Progress : std::uint8_t { Armed, RestoreBegun, Dismissed };
    struct State {
        State(Backup b, RunPlan p, report::Line line, const RunLock& lock)
            : backup(std::move(b)), plan(std::move(p)), parent(std::move(line)), run_lock(&lock),
              writer(backup.work_dir, lock) {}
        Backup backup;
        RunPlan plan;
        report::Line parent;
        const RunLock* run_lock;
        WorktreeWriter writer;
        std::shared_ptr<const git::IndexFile> staged_index;
        Progress progress = Progress::Armed;
    };
    std::unique_ptr<State> m_state;
};

// Removes the backup's entry from the stash, keeping every other entry in order. Both the
// reference and its reflog are locked up front (a lock another process holds is waited for
// briefly) and noted in the run lock's journal while held.
util::Result<void> drop_backup(const BackupGuard& guard);

// Ends a default-mode run that got past the task run. `outcome` is that of applying the results
// (or of the revert); on success the backup is listed as completed and dropped (a failed drop is
// only a warning, and the entry stays listed, so that nothing takes it for an interrupted run's).
// Returns `Restore` when the restore had begun and `outcome` is an error, which is then shown
// under `line` with the way to recover the backup.
util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome);

}  // namespace workflow
