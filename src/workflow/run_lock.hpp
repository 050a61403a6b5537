#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <filesystem>

namespace workflow {

// One frondelle run at a time per working tree. The lock is `frondelle/lock` in the working tree's
// own git directory (linked worktrees each have theirs), held as a lock of the open file from
// before the run looks at the working tree until its end. The kernel drops it when its holder
// dies, however it dies, so the lock of a killed run is simply taken over.
//
// The lock file is also the holder's journal of what only it could clean up if it died: lock files
// of git's it holds, and temporary files it had to put beside their target. Its temporary
// directory, `frondelle/tmp`, holds every other temporary file, where `git status` never shows
// them. Whoever takes the lock next removes what a dead holder left.
class RunLock {
public:
    // Takes the lock of the working tree whose git directory is `git_dir`. Fails at once with
    // "another frondelle run (process N) is working in this working tree" while a live process
    // holds it.
    static util::Result<RunLock> acquire(const std::filesystem::path& git_dir);

    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    // Removes the lock file and the temporary directory, then releases the lock.
    ~RunLock();

    // Where the run's temporary files go.
    const std::filesystem::path& temp_dir() const { return m_temp_dir; }

    // Records that this run now holds the git lock file `lock_file`, so that the next holder of
    // the run lock removes it if this process dies before releasing it. Only that very file is
    // removed, not one that someone else created at the same path later.
    void journal_lock_file(const std::filesystem::path& lock_file) const;
    // Records a temporary file about to be created outside the temporary directory.
    void journal_temp_file(const std::filesystem::path& temp_file) const;

private:
    RunLock(std::filesystem::path dir, util::UniqueFd fd)
        : m_dir(std::move(dir)), m_temp_dir(m_dir / "tmp"), m_fd(std::move(fd)) {}

    std::filesystem::path m_dir;
    std::filesystem::path m_temp_dir;
    util::UniqueFd m_fd;
};

// Whether a live process holds the run lock of the working tree whose git directory is `git_dir`.
// Only looks; never takes it.
bool run_in_progress(const std::filesystem::path& git_dir);

}  // namespace workflow
