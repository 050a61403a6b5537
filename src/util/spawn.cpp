#include "util/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace util {

namespace {

// The child needs a stack of its own while it shares our memory; it only makes system calls.
constexpr std::size_t child_stack_size = 64 * 1024;
constexpr std::size_t max_record_width = 24;

struct ChildArgs {
    const char* program;
    char* const* argv;
    char* const* envp;
    const SpawnOptions* options;
    sigset_t mask;  // the mask the caller had, for a child that keeps it
    int error;      // written by the child when a step or the exec fails
};

// The decimal `value` right-aligned in `width - 1` characters and a newline, in `out`.
std::size_t format_record(char* out, std::size_t width, long value) {
    for (std::size_t i = 0; i + 1 < width; ++i) {
        out[i] = ' ';
    }
    out[width - 1] = '\n';
    std::size_t at = width - 1;
    do {
        out[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    return width;
}

void write_record(const SpawnOptions& options, long value) {
    std::array<char, max_record_width> line{};
    const std::size_t size = format_record(line.data(), options.record_width(), value);
    const char* data = line.data();
    std::size_t left = size;
    off_t offset = options.record_offset();
    while (left > 0) {
        const ssize_t n = ::pwrite(options.record_fd(), data, left, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        offset += n;
    }
}

int close_descriptors_from(int lowest) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0) == 0) {
        return 0;
    }
    if (errno != ENOSYS) {
        return errno;
    }
    rlimit limit{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(limit.rlim_cur)
                            : 65536;
    for (int fd = lowest; fd < highest; ++fd) {
        ::close(fd);
    }
    return 0;
}

int run_step(const SpawnOptions::Step& step) {
    using Kind = SpawnOptions::Step::Kind;
    switch (step.kind) {
        case Kind::Open: {
            const int fd = ::open(step.path.c_str(), step.other, 0666);
            if (fd < 0) {
                return errno;
            }
            if (fd != step.fd) {
                if (::dup2(fd, step.fd) < 0) {
                    return errno;
                }
                ::close(fd);
            }
            return 0;
        }
        case Kind::Dup2:
            if (step.other == step.fd) {
                const int flags = ::fcntl(step.fd, F_GETFD);
                return flags < 0 || ::fcntl(step.fd, F_SETFD, flags & ~FD_CLOEXEC) < 0 ? errno : 0;
            }
            return ::dup2(step.other, step.fd) < 0 ? errno : 0;
        case Kind::Chdir: return ::chdir(step.path.c_str()) != 0 ? errno : 0;
        case Kind::CloseFrom: return close_descriptors_from(step.fd);
    }
    return EINVAL;
}

// Runs in the child, on its own stack but in our memory, while the thread that started it waits:
// system calls only, nothing that allocates, locks or touches what other threads may hold.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* raw) {
    auto* args = static_cast<ChildArgs*>(raw);
    const SpawnOptions& options = *args->options;
    // Our handlers live in the memory the child shares with us: none may run here. Ignored
    // signals stay ignored unless the recipe resets every signal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction current {};
        if (options.signals_reset() ||
            (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
             current.sa_handler != SIG_DFL)) {
            if (::sigaction(signo, &default_action, nullptr) != 0 && options.signals_reset() && signo != SIGKILL &&
                signo != SIGSTOP) {
                // glibc keeps the two signals it uses for itself from its callers, but one ignored
                // by whoever started us would stay ignored in the program. All zero bytes are
                // SIG_DFL with no flags and no mask, whatever the kernel's layout.
                const std::array<unsigned long, 8> default_kernel_action{};
                ::syscall(SYS_rt_sigaction, signo, default_kernel_action.data(), nullptr, sizeof(std::uint64_t));
            }
        }
    }
    int error = 0;
    if (options.session() && ::setsid() < 0) {
        error = errno;
    }
    const bool recording = options.record_fd() >= 0;
    if (error == 0 && recording) {
        write_record(options, static_cast<long>(::syscall(SYS_getpid)));
    }
    for (const SpawnOptions::Step& step : options.steps()) {
        if (error == 0) {
            error = run_step(step);
        }
    }
    if (error == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, options.signals_reset() ? &none : &args->mask, nullptr);
        ::execve(args->program, args->argv, args->envp);
        error = errno;
    }
    args->error = error;
    if (recording) {
        write_record(options, 0);  // the record's descriptor may be closed by now; then it never ran
    }
    ::_exit(127);
}

}  // namespace

void SpawnOptions::add(Step step) {
    if (m_error == 0) {
        try {
            m_steps.push_back(std::move(step));
        } catch (const std::bad_alloc&) {
            m_error = ENOMEM;
        }
    }
}

SpawnOptions& SpawnOptions::open(int fd, const char* path, int flags) {
    add({Step::Kind::Open, fd, flags, path});
    return *this;
}

SpawnOptions& SpawnOptions::dup2(int from, int to) {
    add({Step::Kind::Dup2, to, from, {}});
    return *this;
}

SpawnOptions& SpawnOptions::chdir(const std::filesystem::path& dir) {
    add({Step::Kind::Chdir, -1, 0, dir.string()});
    return *this;
}

SpawnOptions& SpawnOptions::close_from(int lowest) {
    add({Step::Kind::CloseFrom, lowest, 0, {}});
    return *this;
}

SpawnOptions& SpawnOptions::new_session() {
    m_session = true;
    return *this;
}

SpawnOptions& SpawnOptions::default_signals() {
    m_default_signals = true;
    return *this;
}

SpawnOptions& SpawnOptions::record_pid(int fd, off_t offset, std::size_t width) {
    if (m_error == 0 && (fd < 0 || width < 2 || width > max_record_width)) {
        m_error = EINVAL;
    }
    m_record_fd = fd;
    m_record_offset = offset;
    m_record_width = width;
    return *this;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        // execve's signature predates const; it does not write through these.
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::expected<pid_t, int> spawn(const char* program, char* const* argv, char* const* envp,
                                const SpawnOptions& options) {
    if (options.error() != 0) {
        return std::unexpected(options.error());
    }
    void* stack = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) {
        return std::unexpected(errno);
    }
    ChildArgs args{program, argv, envp, &options, {}, 0};
    // Blocked until the child has reset our handlers: a signal caught in between would run one
    // of them on the child's side of the shared memory.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &args.mask);
    // Like vfork, the child shares our memory and we wait until it has run the program (or given
    // up): no copy of our address space, and a failure comes back as this call's result.
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + child_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &args);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &args.mask, nullptr);
    ::munmap(stack, child_stack_size);
    if (pid < 0) {
        return std::unexpected(clone_error);
    }
    if (args.error != 0) {
        if (options.record_fd() >= 0) {
            write_record(options, 0);  // also when the child had closed its copy of the descriptor
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(args.error);
    }
    return pid;
}

}  // namespace util
