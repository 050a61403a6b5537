#pragma once

#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/run_lock.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace workflow {

// Writing into the working tree without ever leaving a half-written file or a temporary file
// behind there: new content goes to a temporary file in the run's temporary directory (inside the
// git directory, where `git status` never shows it) and is renamed over its target. Only when the
// two are on different file systems does the temporary file go beside its target, recorded in the
// run lock's journal first so that the next run removes it if this one dies.
class WorktreeWriter {
public:
    WorktreeWriter(std::filesystem::path work_dir, const RunLock& lock)
        : m_work_dir(std::move(work_dir)), m_lock(&lock) {}

    const std::filesystem::path& work_dir() const { return m_work_dir; }

    // Replaces whatever file or link is at `path` by a regular file holding `bytes`, with exactly
    // the permission bits `permissions` (the umask does not apply). Creates missing parents. No
    // symbolic link is followed on the way: a file or link where a parent directory belongs fails.
    util::Result<void> write_file(const util::RepoPath& path, std::string_view bytes, mode_t permissions) const;
    // Replaces whatever file or link is at `path` by a symbolic link to `target`.
    util::Result<void> write_link(const util::RepoPath& path, std::string_view target) const;

    // Something was saved in a new stash entry on the way: its objects must reach the disk too.
    void note_saved_entry() const { m_saved_entry = true; }

    // Puts on disk what this writer wrote (each file, and the directories naming them), before a
    // backup entry is dropped: the files are then the only copy of the user's work, and a crash
    // of the machine must not lose them with the entry gone. Only what was written, so that the
    // wait does not depend on what other programs write elsewhere; the whole file system only when
    // an entry was saved too, whose objects the library wrote. Failures are not reported: the
    // data are written out by the system anyway, only later.
    void sync_written() const;

private:
    // Makes a new file or link by the name given in the directory given.
    using Create = std::function<util::Result<void>(int dir_fd, const std::string& name)>;
    util::Result<void> put_in_place(const util::RepoPath& path, const Create& create) const;

    std::filesystem::path m_work_dir;
    const RunLock* m_lock;
    mutable std::set<std::filesystem::path> m_written;
    mutable bool m_saved_entry = false;
};

// Makes the directories `permissions` names with a trailing '/' that are missing, each with
// exactly its recorded bits (the umask does not apply), parents first, so that the files put back
// below them are never reachable through a directory opened wider than the user had it. Nothing
// is made beyond something that is not a directory, a symbolic link above all.
void make_recorded_directories(const std::filesystem::path& work_dir, const std::map<util::RepoPath, mode_t>& permissions);

// Removes the file or link at `path` (never a directory), then every parent directory that this
// left empty, up to the working tree's root, as git does when it removes a file. A path below a
// link (or a file) where a directory belongs is not there: nothing is removed.
util::Result<void> remove_file_and_empty_parents(const std::filesystem::path& work_dir, const util::RepoPath& path);

}  // namespace workflow
