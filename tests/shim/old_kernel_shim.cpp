// A library to preload (LD_PRELOAD) that makes this Linux look like an older or locked-down one,
// so that the fallbacks a build of ours has for those run under the tests:
// - pidfd_open fails with ENOSYS, as before Linux 5.3 or under a seccomp profile that refuses it;
// - close_range fails with ENOSYS, as before Linux 5.9;
// - /proc (and /dev/fd, which leads there) cannot be opened or read, as in a container or a
//   chroot without it.
// FRONDELLE_SHIM_REFUSE names which of "pidfd", "close_range" and "proc" to refuse (separated by
// commas); all three when it is not set. Every call of close() is counted in
// frondelle_shim_closes, which a test finds with dlsym.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {
std::atomic<long> frondelle_shim_closes{0};
}

namespace {

bool refuse_pidfd = true;
bool refuse_close_range = true;
bool refuse_proc = true;

using SyscallFn = long (*)(long, ...);
using CloseFn = int (*)(int);
using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);
using OpendirFn = DIR* (*)(const char*);
using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

SyscallFn real_syscall = nullptr;
CloseFn real_close = nullptr;
ReadlinkFn real_readlink = nullptr;
OpendirFn real_opendir = nullptr;
OpenFn real_open = nullptr;
OpenFn real_open64 = nullptr;
OpenatFn real_openat = nullptr;
OpenatFn real_openat64 = nullptr;

bool names(const char* list, const char* word) {
    const std::size_t length = std::strlen(word);
    for (const char* at = list; (at = std::strstr(at, word)) != nullptr; at += length) {
        const bool starts = at == list || at[-1] == ',';
        const bool ends = at[length] == '\0' || at[length] == ',';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// Resolved before main: the processes we are loaded into call these from children that share
// their parent's memory, where nothing may be looked up for the first time.
__attribute__((constructor)) void set_up() {
    real_syscall = reinterpret_cast<SyscallFn>(::dlsym(RTLD_NEXT, "syscall"));
    real_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
    real_readlink = reinterpret_cast<ReadlinkFn>(::dlsym(RTLD_NEXT, "readlink"));
    real_opendir = reinterpret_cast<OpendirFn>(::dlsym(RTLD_NEXT, "opendir"));
    real_open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
    real_open64 = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open64"));
    real_openat = reinterpret_cast<OpenatFn>(::dlsym(RTLD_NEXT, "openat"));
    real_openat64 = reinterpret_cast<OpenatFn>(::dlsym(RTLD_NEXT, "openat64"));
    if (const char* list = std::getenv("FRONDELLE_SHIM_REFUSE")) {
        refuse_pidfd = names(list, "pidfd");
        refuse_close_range = names(list, "close_range");
        refuse_proc = names(list, "proc");
    }
}

bool hidden(const char* path) {
    return refuse_proc && path != nullptr &&
           (std::strncmp(path, "/proc/", 6) == 0 || std::strcmp(path, "/proc") == 0 ||
            std::strncmp(path, "/dev/fd", 7) == 0);
}

bool refused(long number) {
    return (refuse_pidfd && number == SYS_pidfd_open) || (refuse_close_range && number == SYS_close_range);
}

}  // namespace

extern "C" {

long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (refused(number)) {
        errno = ENOSYS;
        return -1;
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pidfd_open(pid_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

int close_range(unsigned int first, unsigned int last, int flags) {
    if (refuse_close_range) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(real_syscall(SYS_close_range, first, last, flags));
}

int close(int fd) {
    frondelle_shim_closes.fetch_add(1, std::memory_order_relaxed);
    return real_close(fd);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return real_readlink(path, buffer, size);
}

DIR* opendir(const char* path) {
    if (hidden(path)) {
        errno = ENOENT;
        return nullptr;
    }
    return real_opendir(path);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return real_openat64(dir, path, flags, mode);
}

}  // extern "C"
