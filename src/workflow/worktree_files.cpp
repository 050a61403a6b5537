#include "workflow/worktree_files.hpp"

#include "sys/files.hpp"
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
#include <string>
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

// The directory that holds `path` below `work_dir`, opened one component at a time without
// following a link, the missing ones created on the way: whatever a link leads to lies outside
// the working tree, so nothing is ever written through one, even one put in place a moment ago.
// A file or link where a directory belongs fails, naming it.
util::Result<util::UniqueFd> open_parent(const fs::path& work_dir, const util::RepoPath& path) {
    util::UniqueFd dir(::open(work_dir.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return util::fail(util::errno_error(errno));
    }
    std::string name;
    for (std::size_t start = 0, slash = path.find('/'); slash != std::string::npos;
         start = slash + 1, slash = path.find('/', start)) {
        name.assign(path, start, slash - start);
        util::UniqueFd next(::openat(dir.get(), name.c_str(),
                                     sys::directory_lookup_flags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return util::fail(util::errno_error(errno));
            }
            next.reset(::openat(dir.get(), name.c_str(),
                                sys::directory_lookup_flags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            if (errno == ENOTDIR) {
                return util::fail(util::Error(fmt::format("{} is in the way", path.substr(0, slash))));
            }
            return util::fail(util::errno_error(errno));
        }
        dir = std::move(next);
    }
    return dir;
}

std::string base_name(const util::RepoPath& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Swaps the complete temporary file with the file or link `name` in `dir_fd`, then removes the
// temporary name, which holds the old content by then: the target is the old or the new file at
// every moment, as with a rename over it. Unlike that rename, the swap does not make ext4 write the
// new file's data out on the spot (its guard against replace-by-rename losing data, which costs a
// wait on the disk per file, behind everyone else's writes on a busy machine): the data go out
// with the rest before the backup is dropped. False when nothing was swapped: no target (or a
// directory there), or a file system that cannot swap; a rename does it then.
bool exchange(int temp_dir_fd, const std::string& temp, int dir_fd, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    if (!sys::exchange_files(temp_dir_fd, temp, dir_fd, name)) {
        return false;
    }
    ::unlinkat(temp_dir_fd, temp.c_str(), 0);  // left over, it goes with the run's temporary directory
    return true;
}

}  // namespace

util::Result<void> WorktreeWriter::put_in_place(const util::RepoPath& path, const Create& create) const {
    auto parent = open_parent(m_work_dir, path);
    if (!parent) {
        return util::fail(parent.error());
    }
    const std::string name = base_name(path);
    const util::UniqueFd temp_dir(::open(m_lock->temp_dir().c_str(),
                                         sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!temp_dir) {
        return util::fail(util::errno_error(errno));
    }
    std::string temp = temp_name();
    if (auto created = create(temp_dir.get(), temp); !created) {
        ::unlinkat(temp_dir.get(), temp.c_str(), 0);
        return created;
    }
    util::checkpoint("file-temp");
    if (exchange(temp_dir.get(), temp, parent->get(), name) ||
        ::renameat(temp_dir.get(), temp.c_str(), parent->get(), name.c_str()) == 0) {
        m_written.insert(m_work_dir / fs::path(path));
        util::checkpoint("file-written");
        return {};
    }
    int error = errno;
    ::unlinkat(temp_dir.get(), temp.c_str(), 0);
    if (error != EXDEV) {
        return util::fail(util::errno_error(error));
    }
    // Another file system: the temporary file has to sit beside its target for the rename.
    temp = temp_name();
    const std::size_t slash = path.rfind('/');
    m_lock->journal_temp_file(m_work_dir / fs::path(slash == std::string::npos ? std::string() : path.substr(0, slash)) /
                              temp);
    if (auto created = create(parent->get(), temp); !created) {
        ::unlinkat(parent->get(), temp.c_str(), 0);
        return created;
    }
    util::checkpoint("file-temp");
    if (::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) {
        error = errno;
        ::unlinkat(parent->get(), temp.c_str(), 0);
        return util::fail(util::errno_error(error));
    }
    m_written.insert(m_work_dir / fs::path(path));
    util::checkpoint("file-written");
    return {};
}

util::Result<void> WorktreeWriter::write_file(const util::RepoPath& path, std::string_view bytes,
                                              mode_t permissions) const {
    return put_in_place(path, [&](int dir_fd, const std::string& temp) -> util::Result<void> {
        util::UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    return put_in_place(path, [&](int dir_fd, const std::string& temp) -> util::Result<void> {
        if (::symlinkat(std::string(target).c_str(), dir_fd, temp.c_str()) != 0) {
            return util::fail(util::errno_error(errno));
        }
        return {};
    });
}

void WorktreeWriter::sync_written() const {
    if (m_saved_entry) {
        // Only the file system of the working tree where the system can say so, not every disk
        // of the machine.
        sys::sync_file_system(m_work_dir);
        m_written.clear();
        m_saved_entry = false;
        return;
    }
    // Every file's writing is started first and then waited for: the waits overlap instead of
    // queueing one behind the other.
    std::vector<util::UniqueFd> files;
    std::vector<int> descriptors;
    std::set<fs::path> directories;
    for (const fs::path& path : m_written) {
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        directories.insert(path.parent_path());
        if (!fd) {
            continue;  // a link (whose target lives in its directory entry), or gone since
        }
        descriptors.push_back(fd.get());
        files.push_back(std::move(fd));
    }
    sys::sync_files(descriptors);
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
    // The directories are opened without following links, so that nothing beyond one is removed.
    std::vector<util::UniqueFd> dirs;
    dirs.emplace_back(::open(work_dir.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!dirs.back()) {
        return util::fail(util::errno_error(errno));
    }
    std::vector<std::string> names;
    for (std::size_t start = 0, slash = path.find('/');; start = slash + 1, slash = path.find('/', start)) {
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        util::UniqueFd next(
            ::openat(dirs.back().get(), names.back().c_str(),
                     sys::directory_lookup_flags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT) {
                return {};  // nothing there to remove
            }
            if (errno == ENOTDIR) {
                // A file or link where a directory belongs: the path is not there as git sees
                // it, and what stands there is not ours.
                return {};
            }
            return util::fail(util::errno_error(errno));
        }
        dirs.push_back(std::move(next));
    }
    if (::unlinkat(dirs.back().get(), names.back().c_str(), 0) != 0 && errno != ENOENT) {
        return util::fail(util::errno_error(errno));
    }
    // Each parent that this left empty, deepest first, up to the root.
    for (std::size_t level = dirs.size() - 1; level > 0; --level) {
        if (::unlinkat(dirs[level - 1].get(), names[level - 1].c_str(), AT_REMOVEDIR) != 0) {
            break;  // not empty, or not ours to remove: either way the rest stays too
        }
    }
    return {};
}

}  // namespace workflow
