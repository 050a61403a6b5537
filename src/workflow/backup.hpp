#pragma once

#include "cli/opts.hpp"
#include "git/entry.hpp"
#include "git/owners.hpp"
#include "report/display.hpp"
#include "status/file_selection.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/run_lock.hpp"
#include "workflow/worktree_files.hpp"

#include <git2.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace workflow {

// What capturing needs from the repository's configuration, read once per run.
struct CaptureSettings {
    bool file_mode = true;  // core.fileMode: whether the executable bit counts
};

// Reads the settings; failure is `FilterPipeline`.
util::Result<CaptureSettings> read_capture_settings(git_repository* repo);

// Writes the file at `path` below `work_dir` into the object database exactly as staging it
// would: through the repository's to-git conversion (line endings, clean filters). A regular
// file keeps its executable bit (when core.fileMode is off, `index_mode` decides, as git does),
// a symbolic link becomes a blob of its target, a directory that is a repository becomes its
// HEAD commit. Fails with `FileRead` when the file cannot be examined and `Capture` when it
// cannot be converted or is of another kind.
util::Result<git::Entry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                 const util::RepoPath& path, const CaptureSettings& settings,
                                 std::uint32_t index_mode = 0);

// Everything one default-mode run needs to undo itself. Shared by back_up, hide_unstaged,
// apply_results and the restore routine.
struct BackupState {
    BackupState(report::Line parent, std::filesystem::path root, const RunLock& lock)
        : work_dir(std::move(root)), parent_line(std::move(parent)), run_lock(&lock), writer(work_dir, lock) {}

    git_repository* repository = nullptr;  // owned by the run driver, outlives the guard
    std::filesystem::path work_dir;
    report::Line parent_line;
    const RunLock* run_lock;  // held by the run driver for the whole run
    WorktreeWriter writer;
    git::Index index;  // as read at the start of the backup
    CaptureSettings capture_settings;
    util::RepoPathSet lint_paths;
    util::RepoPathSet modified;
    util::RepoPathSet deleted;
    util::RepoPathSet untracked;  // removed while the tasks run (scope untracked)
    util::RepoPathSet hidden_deleted;
    util::RepoPathSet hidden_modified;
    // Paths of `deleted` where something else stood before the run (a directory at the path, or
    // a file or link in place of a parent directory). They are neither hidden, nor staged, nor
    // removed: what stands there belongs to the user and is in no backup.
    util::RepoPathSet occupied;
    bool beyond_partial = false;
    bool finished = false;
    std::size_t staged = 0;  // linted files whose changes were staged after the run
    std::optional<git_oid> backup;
    // Permission bits of the captured and linted files that are not the usual 0644 or 0755, as
    // the entry records them.
    std::map<util::RepoPath, mode_t> permissions;
};

// Owns one run's backup state. Dropping it while the run is unfinished puts the working tree
// back from the backup (the "Reverting to stashed state" line), so every early return and every
// error path of a run reverts by itself. Move-only.
class [[nodiscard]] BackupGuard {
public:
    explicit BackupGuard(std::unique_ptr<BackupState> state) : m_state(std::move(state)) {}
    BackupGuard(BackupGuard&&) noexcept = default;
    BackupGuard& operator=(BackupGuard&& other) noexcept;
    BackupGuard(const BackupGuard&) = delete;
    BackupGuard& operator=(const BackupGuard&) = delete;
    ~BackupGuard();

    BackupState& state() { return *m_state; }
    const BackupState& state() const { return *m_state; }

    // Reverts now if the run is unfinished (as the destructor would), then forgets the state.
    void release();

private:
    std::unique_ptr<BackupState> m_state;
};

// Records the index, every dirty tracked file and (for StashScope::Untracked) the untracked
// files as a stash entry in git's layout, and returns the guard. Changes neither the index nor
// the working tree. When there is nothing to save, no entry is made and the guard has no backup.
[[nodiscard]] util::Result<BackupGuard> back_up(git_repository* repo, const std::filesystem::path& work_dir,
                                                const status::FileSelection& selection, cli::StashScope scope,
                                                const report::Line& parent, const RunLock& run_lock);

// Saves the files and links at `paths` as they are now in a stash entry of their own, "frondelle:
// changes made during the run", so that what is about to be overwritten and exists nowhere else
// is kept: tracked paths in its working-tree state, the others as its untracked files, with the
// index as it is now. Returns the entry's id.
util::Result<git_oid> save_changes(git_repository* repo, const std::filesystem::path& work_dir,
                                   const std::vector<util::RepoPath>& paths);

// Removes the entry `id` from the stash, keeping every other entry in order. Both the reference
// and its reflog are locked up front (a held lock fails at once) and noted in `run_lock`'s journal
// while held.
util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& id, const RunLock& run_lock);

// Removes the guard's backup commit from the stash.
util::Result<void> drop_backup(const BackupGuard& guard);

}  // namespace workflow
