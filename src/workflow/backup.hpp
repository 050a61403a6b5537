#pragma once

#include "cli/opts.hpp"
#include "git/owners.hpp"
#include "report/display.hpp"
#include "status/file_selection.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace workflow {

// A working-tree file as written into the object database.
struct CapturedEntry {
    util::RepoPath path;
    git_oid id{};
    std::uint32_t mode = 0;
};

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
util::Result<CapturedEntry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                    const util::RepoPath& path, const CaptureSettings& settings,
                                    std::uint32_t index_mode = 0);

// Everything one default-mode run needs to undo itself. Shared by back_up, hide_unstaged,
// apply_results and the restore routine.
struct BackupState {
    explicit BackupState(report::Line parent) : parent_line(std::move(parent)) {}

    git_repository* repository = nullptr;  // owned by the run driver, outlives the guard
    std::filesystem::path work_dir;
    report::Line parent_line;
    git::Index index;  // as read at the start of the backup
    CaptureSettings capture_settings;
    util::RepoPathSet lint_paths;
    util::RepoPathSet modified;
    util::RepoPathSet deleted;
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
    // The exact bytes of captured files whose stored form does not give them back when checked
    // out again (line-ending settings that only convert one way, filters that are not inverses),
    // as blobs of their own. Restoring writes these bytes, so the user's file comes back as it
    // was, not merely as git considers it equal.
    std::map<util::RepoPath, git_oid> exact_content;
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
                                                const report::Line& parent);

// The backup commit's id as shown to the user: abbreviated as git abbreviates it, but never all
// decimal digits, which `git stash apply` would read as a position in the stash list
// (`stash@{n}`) instead of a commit. Such an id is lengthened until it holds a letter.
std::string stash_id_text(git_repository* repo, const git_oid& id);

// Removes the guard's backup commit from the stash, keeping every other entry in order. Both the
// reference and its reflog are locked up front; a held lock fails at once.
util::Result<void> drop_backup(const BackupGuard& guard);

}  // namespace workflow
