// What Linux alone offers. A portable build (FRONDELLE_PORTABLE) has every check behind this file
// failed, and builds it empty.
#include "sys/files.hpp"
#include "sys/internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#if FRONDELLE_HAVE_CLOSE_RANGE_SYSCALL
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace sys {

#if FRONDELLE_HAVE_O_PATH
int directory_lookup_flags() {
    return O_PATH;
}
#endif

#if FRONDELLE_HAVE_RENAME_EXCHANGE
bool exchange_files(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    // Fails (and changes nothing) on file systems without the flag, and where `to` is missing.
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0;
}
#endif

#if FRONDELLE_HAVE_SYNC_FILE_RANGE
void sync_files(const std::vector<int>& fds) {
    for (const int fd : fds) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (const int fd : fds) {
        (void)::fdatasync(fd);
    }
}
#endif

#if FRONDELLE_HAVE_SYNCFS
void sync_file_system(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ::sync();
        return;
    }
    (void)::syncfs(fd);
    ::close(fd);
}
#endif

#if FRONDELLE_HAVE_OFD_LOCKS
bool lock_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool locked_elsewhere(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}
#endif

namespace detail {

#if FRONDELLE_HAVE_PROC_SELF_EXE
std::optional<std::string> kernel_executable_path(int& error) {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        error = n < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}
#endif

#if FRONDELLE_HAVE_CLOSE_RANGE_SYSCALL
int kernel_close_from(int lowest) noexcept {
    return ::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0) == 0 ? 0 : errno;
}

bool kernel_closes_from() {
    // Kernels before 5.9 answer ENOSYS, and some seccomp profiles EPERM. A range holding no open
    // descriptor is a question without side effects.
    static const bool works = ::syscall(SYS_close_range, static_cast<unsigned>(INT_MAX), static_cast<unsigned>(INT_MAX),
                                        0) == 0;
    return works;
}
#endif

}  // namespace detail

}  // namespace sys
