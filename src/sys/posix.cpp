// What every POSIX system builds: the portable way of each mechanism, and the optional calls that
// several families share (pipe2, memfd_create, eventfd), chosen by the build's checks. What one
// kernel family alone offers is in linux.cpp, darwin.cpp and bsd.cpp.
#include "sys/files.hpp"
#include "sys/internal.hpp"
#include "sys/notifier.hpp"
#include "sys/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if FRONDELLE_HAVE_MEMFD_CREATE
#include <sys/mman.h>
#endif
#if FRONDELLE_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace sys {

namespace {

int set_descriptor_flags(int fd, bool nonblocking) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        return errno;
    }
    if (nonblocking) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

std::expected<std::array<int, 2>, int> make_pipe(bool nonblocking) {
    std::array<int, 2> fds{-1, -1};
#if FRONDELLE_HAVE_PIPE2
    if (::pipe2(fds.data(), O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) {
        return std::unexpected(errno);
    }
#else
    if (::pipe(fds.data()) != 0) {
        return std::unexpected(errno);
    }
    for (const int fd : fds) {
        if (const int error = set_descriptor_flags(fd, nonblocking); error != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(error);
        }
    }
#endif
    return fds;
}

namespace {

// A new file named `prefix` and six random characters, gone from its directory at once, so that
// nothing of it is left behind however we end; close-on-exec, blocking.
std::expected<int, int> unlinked_temporary(std::string prefix) {
    prefix += ".XXXXXX";
    const int temp = ::mkstemp(prefix.data());
    if (temp < 0) {
        return std::unexpected(errno);
    }
    ::unlink(prefix.c_str());
    if (const int error = set_descriptor_flags(temp, false); error != 0) {
        ::close(temp);
        return std::unexpected(error);
    }
    return temp;
}

std::string path_in(const char* dir, const char* name) {
    return std::string(dir) + '/' + name;
}

}  // namespace

std::expected<int, int> anonymous_file(const char* name) {
#if FRONDELLE_HAVE_MEMFD_CREATE
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    if (errno != ENOSYS) {
        return std::unexpected(errno);
    }
    // A kernel before 3.17: a temporary file does the same.
#endif
    // In TMPDIR, or in /tmp when TMPDIR names no directory we can write to.
    const char* dir = std::getenv("TMPDIR");
    auto temp = unlinked_temporary(path_in(dir != nullptr && *dir != '\0' ? dir : "/tmp", name));
    return temp ? temp : unlinked_temporary(path_in("/tmp", name));
}

std::expected<int, int> nameless_file_in(const std::filesystem::path& dir) {
#if defined(O_TMPFILE) && !FRONDELLE_PORTABLE_BUILD
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(errno);
    }
    // A kernel or a file system without it.
#endif
    return unlinked_temporary((dir / "output").native());
}

#if !FRONDELLE_HAVE_O_PATH
int directory_lookup_flags() {
    return O_RDONLY;
}
#endif

#if !FRONDELLE_HAVE_RENAME_EXCHANGE && !FRONDELLE_HAVE_RENAMEX_NP
bool exchange_files(int, const std::string&, int, const std::string&) {
    return false;
}
#endif

#if !FRONDELLE_HAVE_SYNCFS
void sync_file_system(const std::filesystem::path&) {
    ::sync();
}
#endif

#if !FRONDELLE_HAVE_SYNC_FILE_RANGE
// fsync, which is everywhere (fdatasync is missing or does not reach the disk on some systems),
// on a few threads: each call waits for its file alone, and side by side the waits overlap.
void sync_files(const std::vector<int>& fds) {
    constexpr std::size_t max_threads = 8;
    const std::size_t threads = std::min(max_threads, fds.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < fds.size(); i = next++) {
            (void)::fsync(fds[i]);
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < threads; ++i) {
            helpers.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none but this one: the same work, with less overlap.
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}
#endif

#if !FRONDELLE_HAVE_OFD_LOCKS
bool lock_file(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool locked_elsewhere(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(fd, LOCK_UN);
    return false;
}
#endif

#if FRONDELLE_HAVE_STAT_MTIM
timespec& mtime(struct stat& st) { return st.st_mtim; }
const timespec& mtime(const struct stat& st) { return st.st_mtim; }
timespec& ctime(struct stat& st) { return st.st_ctim; }
const timespec& ctime(const struct stat& st) { return st.st_ctim; }
#else
timespec& mtime(struct stat& st) { return st.st_mtimespec; }
const timespec& mtime(const struct stat& st) { return st.st_mtimespec; }
timespec& ctime(struct stat& st) { return st.st_ctimespec; }
const timespec& ctime(const struct stat& st) { return st.st_ctimespec; }
#endif

std::expected<std::unique_ptr<Notifier>, int> Notifier::create() {
#if FRONDELLE_HAVE_EVENTFD
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
        return std::unique_ptr<Notifier>(new Notifier(fd, fd));
    }
    if (errno != ENOSYS) {
        return std::unexpected(errno);
    }
#endif
    auto fds = make_pipe(true);
    if (!fds) {
        return std::unexpected(fds.error());
    }
    return std::unique_ptr<Notifier>(new Notifier((*fds)[0], (*fds)[1]));
}

Notifier::~Notifier() {
    ::close(m_read);
    if (m_write != m_read) {
        ::close(m_write);
    }
}

void Notifier::notify() const {
    const int saved_errno = errno;
    if (m_write == m_read) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_write, &one, sizeof one);
    } else {
        // A full pipe is readable already: a failed write loses nothing.
        [[maybe_unused]] const ssize_t n = ::write(m_write, "", 1);
    }
    errno = saved_errno;
}

void Notifier::drain() const {
    std::array<char, 256> buffer{};
    if (m_write == m_read) {
        [[maybe_unused]] const ssize_t n = ::read(m_read, buffer.data(), sizeof(std::uint64_t));
        return;
    }
    while (::read(m_read, buffer.data(), buffer.size()) > 0) {
    }
}

bool has_exited(pid_t pid) {
    return detail::child_exited(pid);
}

std::string signal_description(int signo) {
#if FRONDELLE_HAVE_SIGDESCR_NP
    // glibc's own table, safe on any thread; it has no words for the real-time signals, which
    // strsignal below names as every other system does.
    if (const char* description = ::sigdescr_np(signo); description != nullptr) {
        return description;
    }
#endif
    // strsignal's buffer for unknown numbers is shared: copied at once, and only ever called
    // from the thread that reports exits.
    const char* description = ::strsignal(signo);
    if (description == nullptr || signo <= 0 || signo >= NSIG) {
        return "unknown signal";
    }
    return description;
}

namespace {

std::mutex program_name_mutex;
std::string program_name;

// `name` as the shell that started us found it: a name with a slash as given (from the directory
// we started in, which is still ours), a bare name on PATH.
std::expected<std::filesystem::path, int> find_started_program(const std::string& name) {
    namespace fs = std::filesystem;
    if (name.empty()) {
        return std::unexpected(ENOENT);
    }
    std::error_code ec;
    if (name.find('/') != std::string::npos) {
        fs::path path = fs::canonical(name, ec);
        if (ec) {
            return std::unexpected(ec.value());
        }
        return path;
    }
    const char* search = std::getenv("PATH");
    std::string_view dirs = search != nullptr ? search : "";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            fs::path path = fs::canonical(candidate, ec);
            if (!ec) {
                return path;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return std::unexpected(ENOENT);
}

}  // namespace

void remember_program_name(const char* argv0) {
    const std::lock_guard lock(program_name_mutex);
    program_name = argv0 != nullptr ? argv0 : "";
}

std::expected<std::filesystem::path, int> executable_path() {
    int error = 0;
    if (auto path = detail::kernel_executable_path(error)) {
        return std::filesystem::path(std::move(*path));
    }
    std::string name;
    {
        const std::lock_guard lock(program_name_mutex);
        name = program_name;
    }
    auto found = find_started_program(name);
    if (!found && error != 0 && error != ENOSYS) {
        return std::unexpected(error);  // what the kernel said is the more telling
    }
    return found;
}

namespace detail {

#if !FRONDELLE_HAVE_PROC_SELF_EXE && !FRONDELLE_HAVE_NS_GET_EXECUTABLE_PATH && !FRONDELLE_HAVE_KERN_PROC_PATHNAME
std::optional<std::string> kernel_executable_path(int& error) {
    error = ENOSYS;
    return std::nullopt;
}
#endif

#if !FRONDELLE_HAVE_CLOSE_RANGE_SYSCALL && !FRONDELLE_HAVE_CLOSEFROM
int kernel_close_from(int) noexcept {
    return ENOSYS;
}

bool kernel_closes_from() {
    return false;
}
#endif

bool list_open_descriptors(std::vector<int>& out) {
    // /dev/fd lists exactly the open descriptors on macOS, FreeBSD with fdescfs and Linux (where
    // it leads to /proc/self/fd); the directory's own descriptor is among them, and closing it
    // in the child later does no harm.
    for (const char* dir : {"/dev/fd", "/proc/self/fd"}) {
        DIR* listing = ::opendir(dir);
        if (listing == nullptr) {
            continue;
        }
        out.clear();
        bool numbers_only = true;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            int fd = 0;
            for (const char c : name) {
                if (c < '0' || c > '9' || fd > 100'000'000) {
                    numbers_only = false;
                    break;
                }
                fd = fd * 10 + (c - '0');
            }
            out.push_back(fd);
        }
        ::closedir(listing);
        // FreeBSD without fdescfs mounted has a /dev/fd of its own holding only 0, 1 and 2:
        // listing those alone is a sign of that, not of a process with nothing else open.
        if (numbers_only && out.size() > 3) {
            return true;
        }
    }
    out.clear();
    return false;
}

bool child_exited(pid_t pid) noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid != 0;
}

void take_back_child_signal() noexcept {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGCHLD, &fallback, nullptr);
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
}

void sweep_exited(std::unordered_map<pid_t, std::uint64_t>& watched, std::vector<std::uint64_t>& ready) {
    for (auto it = watched.begin(); it != watched.end();) {
        if (child_exited(it->first)) {
            ready.push_back(it->second);
            it = watched.erase(it);
        } else {
            ++it;
        }
    }
}

// The SIGCHLD handler writes a byte to the write end of each pipe in a fixed table of atomics,
// since a handler may run on any thread at any moment. A pipe, once made, stays open for the rest
// of the process and is handed to the next user when its user is done with it: a handler that
// loaded a descriptor just before its pipe was closed could otherwise write into whatever file
// was opened under that number next. One pipe per wait set alive at once, which is one.
namespace {

constexpr std::size_t max_child_signal_pipes = 64;
struct ChildSignalSlot {
    std::atomic<int> write_end{-1};
    int read_end = -1;
    bool in_use = false;
};
std::array<ChildSignalSlot, max_child_signal_pipes> child_signal_slots;
std::mutex child_signal_mutex;  // for opening and closing; never taken by the handler
std::size_t child_signal_users = 0;
struct sigaction previous_child_action {};

extern "C" void on_child_signal(int) {
    const int saved_errno = errno;
    for (const ChildSignalSlot& slot : child_signal_slots) {
        const int write_end = slot.write_end.load(std::memory_order_acquire);
        if (write_end < 0) {
            break;  // the table fills from the front
        }
        // Non-blocking: a full pipe is readable already, and nothing is lost.
        [[maybe_unused]] const ssize_t n = ::write(write_end, "", 1);
    }
    errno = saved_errno;
}

}  // namespace

int ChildSignalPipe::open(ChildSignalPipe& out) {
    const std::lock_guard lock(child_signal_mutex);
    std::size_t index = 0;
    while (index < child_signal_slots.size() && child_signal_slots[index].in_use) {
        ++index;
    }
    if (index == child_signal_slots.size()) {
        return EMFILE;
    }
    ChildSignalSlot& slot = child_signal_slots[index];
    if (slot.read_end < 0) {
        auto fds = make_pipe(true);
        if (!fds) {
            return fds.error();
        }
        slot.read_end = (*fds)[0];
        slot.write_end.store((*fds)[1], std::memory_order_release);
    }
    if (child_signal_users == 0) {
        // SA_NOCLDSTOP: only exits are news. SA_RESTART, since the handler runs on whatever
        // thread the kernel picks, in the middle of whatever it does.
        struct sigaction action {};
        action.sa_handler = on_child_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        if (::sigaction(SIGCHLD, &action, &previous_child_action) != 0) {
            return errno;
        }
    }
    ++child_signal_users;
    slot.in_use = true;
    out.m_read = slot.read_end;
    out.m_index = static_cast<int>(index);
    out.drain();  // bytes for a user before
    return 0;
}

ChildSignalPipe::~ChildSignalPipe() {
    if (m_index < 0) {
        return;
    }
    const std::lock_guard lock(child_signal_mutex);
    child_signal_slots[static_cast<std::size_t>(m_index)].in_use = false;
    if (--child_signal_users == 0) {
        ::sigaction(SIGCHLD, &previous_child_action, nullptr);
    }
}

void ChildSignalPipe::drain() const {
    std::array<char, 256> buffer{};
    while (::read(m_read, buffer.data(), buffer.size()) > 0) {
    }
}

}  // namespace detail

}  // namespace sys
