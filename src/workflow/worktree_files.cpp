#include "workflow/worktree_files.hpp"

#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace workflow {
namespace {

namespace fs = std::filesystem;

// A name of our own for a temporary file: short (the target's own name could be at the file
// system's limit), and unique within this process and among processes.
std::string temp_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format(".frondelle-{}-{}", ::getpid(), counter++);
}

util::Result<void> make_parents(const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return util::fail(util::Error(ec.message()));
    }
    return {};
}

// Swaps the complete temporary file with the file or link at `target`, then removes the
// temporary name, which holds the old content by then: the target is the old or the new file at
// every moment, as with a rename over it. Unlike that rename, the swap does not make ext4 write the
// new file's data out on the spot (its guard against replace-by-rename losing data, which costs a
// wait on the disk per file, behind everyone else's writes on a busy machine): the data go out
// with the rest before the backup is dropped. False when nothing was swapped: no target (or a
// directory there), or a file system that cannot swap; a rename does it then.
bool exchange(const fs::path& temp, const fs::path& target) {
#ifdef RENAME_EXCHANGE
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        return false;
    }
    ::unlink(temp.c_str());  // left over, it goes with the run's temporary directory
    return true;
#else
    (void)temp;
    (void)target;
    return false;
#endif
}

}  // namespace

util::Result<void> WorktreeWriter::put_in_place(
    const fs::path& target, const std::function<util::Result<void>(const fs::path&)>& create) const {
    if (auto made = make_parents(target); !made) {
        return made;
    }
    fs::path temp = m_lock->temp_dir() / temp_name();
    if (auto created = create(temp); !created) {
        ::unlink(temp.c_str());
        return created;
    }
    util::checkpoint("file-temp");
    if (exchange(temp, target) || ::rename(temp.c_str(), target.c_str()) == 0) {
        m_written.insert(target);
        util::checkpoint("file-written");
        return {};
    }
    int error = errno;
    ::unlink(temp.c_str());
    if (error != EXDEV) {
        return util::fail(util::errno_error(error));
    }
    // Another file system: the temporary file has to sit beside its target for the rename.
    temp = target.parent_path() / temp_name();
    m_lock->journal_temp_file(temp);
    if (auto created = create(temp); !created) {
        ::unlink(temp.c_str());
        return created;
    }
    util::checkpoint("file-temp");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return util::fail(util::errno_error(error));
    }
    m_written.insert(target);
    util::checkpoint("file-written");
    return {};
}

util::Result<void> WorktreeWriter::write_file(const util::RepoPath& path, std::string_view bytes,
                                              mode_t permissions) const {
    return put_in_place(m_work_dir / fs::path(path), [&](const fs::path& temp) -> util::Result<void> {
        util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            return util::fail(util::errno_error(errno));
        }
        if (auto written = util::write_all(fd.get(), bytes); !written) {
            return written;
        }
        // fchmod, unlike the mode given to open, is not cut down by the umask.
        if (::fchmod(fd.get(), permissions & 07777) != 0) {
            return util::fail(util::errno_error(errno));
        }
        if (::close(fd.release()) != 0) {
            return util::fail(util::errno_error(errno));
        }
        return {};
    });
}

util::Result<void> WorktreeWriter::write_link(const util::RepoPath& path, std::string_view target) const {
    return put_in_place(m_work_dir / fs::path(path), [&](const fs::path& temp) -> util::Result<void> {
        if (::symlink(std::string(target).c_str(), temp.c_str()) != 0) {
            return util::fail(util::errno_error(errno));
        }
        return {};
    });
}

void WorktreeWriter::sync_written() const {
    if (m_saved_entry) {
#ifdef __linux__
        // Only the file system of the working tree, not every disk of the machine.
        const util::UniqueFd fd(::open(m_work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) {
            (void)::syncfs(fd.get());
        }
#else
        ::sync();
#endif
        m_written.clear();
        m_saved_entry = false;
        return;
    }
    // Every file's writing is started first and then waited for: the waits overlap instead of
    // queueing one behind the other.
    std::vector<util::UniqueFd> files;
    std::set<fs::path> directories;
    for (const fs::path& path : m_written) {
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        directories.insert(path.parent_path());
        if (!fd) {
            continue;  // a link (whose target lives in its directory entry), or gone since
        }
#ifdef __linux__
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        files.push_back(std::move(fd));
    }
    for (const util::UniqueFd& fd : files) {
#ifdef __linux__
        (void)::fdatasync(fd.get());
#else
        (void)::fsync(fd.get());
#endif
    }
    for (const fs::path& directory : directories) {
        const util::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) {
            (void)::fsync(fd.get());
        }
    }
    m_written.clear();
}

void make_recorded_directories(const fs::path& work_dir, const std::map<util::RepoPath, mode_t>& permissions) {
    // The map is ordered by path, so "a/" comes before "a/b/".
    for (const auto& [key, bits] : permissions) {
        if (!key.ends_with('/') || key.size() < 2) {
            continue;
        }
        const std::string dir = key.substr(0, key.size() - 1);
        if (util::examine_parents(work_dir, dir).kind == util::Parents::Kind::Blocked) {
            continue;
        }
        const fs::path full = work_dir / fs::path(dir);
        struct stat st{};
        if (::lstat(full.c_str(), &st) == 0 || errno != ENOENT) {
            continue;  // there already (ours or the user's), or nothing to be done about it
        }
        if (const auto slash = dir.rfind('/'); slash != std::string::npos) {
            std::error_code ec;
            fs::create_directories(work_dir / fs::path(dir.substr(0, slash)), ec);
        }
        if (::mkdir(full.c_str(), bits & 07777) == 0) {
            ::chmod(full.c_str(), bits & 07777);
        }
    }
}

util::Result<void> remove_file_and_empty_parents(const fs::path& work_dir, const util::RepoPath& path) {
    const fs::path target = work_dir / fs::path(path);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return util::fail(util::errno_error(errno));
    }
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (::rmdir((work_dir / fs::path(path.substr(0, slash))).c_str()) != 0) {
            break;  // not empty, or not ours to remove: either way the rest stays too
        }
    }
    return {};
}

}  // namespace workflow
