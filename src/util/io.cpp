/*
 * Reads and writes whole files on raw descriptors and provides AtomicFile, which writes a
 * temporary file beside its target and renames it over the target on commit. Calls go create,
 * write, optionally sync, then commit; dropping the object before commit unlinks the temporary
 * file. Also looks up paths below a working tree without following links. open_beneath walks one
 * directory at a time with openat and O_NOFOLLOW, while examine_parents and occupied lstat each
 * leading directory.
 */
#include "util/io.hpp"

#include "sys/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace util {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // EINTR means the call was interrupted before anything was written, so the same bytes
            // are tried again.
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_error(errno));
        }
        if (n == 0) {
            return fail(errno_error(EIO));  // no progress and no reason: do not spin
        }
        // A partial write leaves the rest for the next round: writing 10 bytes with 4 accepted
        // retries the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_all(int fd) {
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_error(errno));
        }
        // A read of 0 marks end of file; an empty file gives an empty string.
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(errno_error(errno));
    }
    return read_all(fd.get());
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, mode_t mode, Permissions permissions) {
    const std::filesystem::path dir = target.parent_path();
    // mkostemp creates the file with mode 0600. fchmod then sets the requested bits, which the
    // umask does not touch.
    if (permissions == Permissions::Exactly) {
        std::string temp = (dir / ".frondelle-XXXXXX").string();
        UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd) {
            return fail(system_error("mkstemp", errno));
        }
        AtomicFile file(target, std::move(temp), std::move(fd));
        if (::fchmod(file.m_fd.get(), mode & 07777) != 0) {
            return fail(system_error("fchmod", errno));  // the temporary file goes with `file`
        }
        return file;
    }
    // The kernel applies the umask to the mode given at creation, so the file has to be created
    // with it: an exclusive open under a name that no other writer of ours picks at the same time.
    static std::atomic<unsigned> counter{0};
    // The process id plus a counter shared by all threads gives each writer in this process its
    // own name. EEXIST, as from a leftover of an earlier process with the same id, moves on to the
    // next number, up to 100 tries. Any other error stops at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = (dir / fmt::format(".frondelle-{}-{}", ::getpid(), counter++)).string();
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) {
            return AtomicFile(target, std::move(temp), std::move(fd));
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // errno here is still that of the last failed open.
    return fail(system_error("open", errno));
}

// The temporary name is taken and left empty in `other`, so the moved-from destructor unlinks
// nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_target(std::move(other.m_target)), m_temp(std::exchange(other.m_temp, {})), m_fd(std::move(other.m_fd)) {}

AtomicFile::~AtomicFile() {
    // An empty name means committed or moved from. Otherwise the descriptor is closed before the
    // temporary file is removed.
    if (!m_temp.empty()) {
        m_fd.reset();
        ::unlink(m_temp.c_str());
    }
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (auto written = write_all(m_fd.get(), bytes); !written) {
        return fail(Error("write", written.error()));
    }
    return {};
}

Result<void> AtomicFile::sync() {
    if (::fsync(m_fd.get()) != 0) {
        return fail(system_error("fsync", errno));
    }
    return {};
}

Result<void> AtomicFile::commit() {
    // The descriptor is released before close, so it is never closed a second time. If close
    // fails, m_temp is still set and the destructor removes the temporary file.
    if (::close(m_fd.release()) != 0) {
        return fail(system_error("close", errno));
    }
    // A failed rename also leaves m_temp set, so the temporary file is removed and the target
    // stays as it was.
    if (std::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        return fail(system_error("rename", errno));
    }
    // The temporary name is now gone, so clearing it keeps the destructor from unlinking anything.
    m_temp.clear();
    return {};
}

Result<UniqueFd> open_beneath(const std::filesystem::path& root, std::string_view path, int flags) {
    // Only the components below `root` are opened with O_NOFOLLOW; `root` itself is resolved as
    // given.
    UniqueFd dir(::open(root.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return fail(errno_error(errno));
    }
    std::string name;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // `name` takes the component up to the next '/', or the rest of the path. For "a/b/c", "a"
        // and "b" are opened as directories and "c" is left for the final open.
        name.assign(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
        if (name.empty()) {
            continue;  // "a//b" or a trailing '/'
        }
        UniqueFd next(::openat(dir.get(), name.c_str(),
                               sys::directory_lookup_flags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return fail(errno_error(errno));
        }
        // Each step opens the next directory from the one above it by descriptor, so the walk
        // never resolves the path as a whole.
        dir = std::move(next);
    }
    // An empty final name, from "" or a path ending in '/', opens the reached directory itself
    // through ".".
    UniqueFd fd(::openat(dir.get(), name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return fail(errno_error(errno));
    }
    return fd;
}

Parents examine_parents(const std::filesystem::path& work_dir, const std::string& path) {
    // Checks each prefix that ends before a '/', top first: "a/b/c" checks "a", then "a/b". The
    // last component is not looked at.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        struct stat st{};
        // Any lstat failure counts as Missing, not only ENOENT, and ends the walk with no blocker.
        if (::lstat((work_dir / std::filesystem::path(parent)).c_str(), &st) != 0) {
            return {Parents::Kind::Missing, {}};
        }
        // lstat does not follow a link, so a link to a directory is not S_ISDIR and counts as
        // Blocked.
        if (!S_ISDIR(st.st_mode)) {
            return {Parents::Kind::Blocked, parent};
        }
    }
    // A path without '/' has no parents and gets the default, Directories.
    return {};
}

bool occupied(const std::filesystem::path& work_dir, const std::string& path) {
    // A blocked parent means something of the user's stands in the way. A missing one means
    // nothing can be at the path.
    switch (examine_parents(work_dir, path).kind) {
        case Parents::Kind::Blocked: return true;
        case Parents::Kind::Missing: return false;
        case Parents::Kind::Directories: break;
    }
    struct stat st{};
    // With directory parents, any entry that lstat finds at the path, whatever its type, gives
    // true; a failing lstat gives false.
    return ::lstat((work_dir / std::filesystem::path(path)).c_str(), &st) == 0;
}

}  // namespace util
