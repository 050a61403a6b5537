#include "sys/spawn.hpp"

#include "sys/internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if FRONDELLE_HAVE_CLONE_VFORK
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>

namespace sys {

namespace {

constexpr std::size_t max_record_width = 24;

// How the child closes the descriptors it must not keep, found out by the parent beforehand:
// the child can neither allocate nor read a directory safely.
struct ClosePlan {
    bool kernel = false;                // close_range or closefrom works here
    const std::vector<int>* open = nullptr;  // else, what was open just before the start
    int highest = 0;                    // else, the limit up to which poll() looks
    int batch = 1;                      // and how many it asks about at once: poll() refuses more
                                        // than the soft limit
};

struct ChildArgs {
    const char* program;
    char* const* argv;
    char* const* envp;
    const SpawnOptions* options;
    ClosePlan close;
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

// Closes what is open from `lowest` on, in the child: system calls only.
// Where the look at every number ends: the hard limit on open descriptors, not the soft one,
// since a descriptor opened before the soft limit was lowered stays open above it.
int highest_descriptor_limit() {
    constexpr long most = 1 << 20;  // Linux's own default ceiling (fs.nr_open)
    long highest = ::sysconf(_SC_OPEN_MAX);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        highest = limit.rlim_max == RLIM_INFINITY ? most
                                                  : std::max(highest, static_cast<long>(std::min<rlim_t>(limit.rlim_max, most)));
    }
    return highest > 0 && highest <= most ? static_cast<int>(highest) : static_cast<int>(most);
}

int close_descriptors_from(int lowest, const ClosePlan& plan) {
    if (plan.kernel && detail::kernel_close_from(lowest) == 0) {
        return 0;
    }
    if (plan.open != nullptr) {
        for (const int fd : *plan.open) {
            if (fd >= lowest) {
                ::close(fd);
            }
        }
        return 0;
    }
    // Nothing to list them with: poll() tells which of a batch are open in one call, so that
    // only those are closed, however high the limit.
    std::array<pollfd, 256> batch{};
    const int batch_size = std::clamp(plan.batch, 1, static_cast<int>(batch.size()));
    for (int first = lowest; first < plan.highest; first += batch_size) {
        const int count = std::min(batch_size, plan.highest - first);
        for (int i = 0; i < count; ++i) {
            batch[static_cast<std::size_t>(i)] = pollfd{first + i, 0, 0};
        }
        if (::poll(batch.data(), static_cast<nfds_t>(count), 0) < 0) {
            return errno;
        }
        for (int i = 0; i < count; ++i) {
            if ((batch[static_cast<std::size_t>(i)].revents & POLLNVAL) == 0) {
                ::close(first + i);
            }
        }
    }
    return 0;
}

int run_step(const SpawnOptions::Step& step, const ClosePlan& close) {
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
        case Kind::CloseFrom: return close_descriptors_from(step.fd, close);
    }
    return EINVAL;
}

// Runs in the child, in our memory, while the thread that started it waits: system calls only,
// nothing that allocates, locks or touches what other threads may hold. Never returns.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void run_child(ChildArgs* args) {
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
#if FRONDELLE_HAVE_CLONE_VFORK
                // glibc keeps the two signals it uses for itself from its callers, but one ignored
                // by whoever started us would stay ignored in the program. All zero bytes are
                // SIG_DFL with no flags and no mask, whatever the kernel's layout.
                const std::array<unsigned long, 8> default_kernel_action{};
                ::syscall(SYS_rt_sigaction, signo, default_kernel_action.data(), nullptr, sizeof(std::uint64_t));
#endif
            }
        }
    }
    int error = 0;
    if (options.session() && ::setsid() < 0) {
        error = errno;
    }
    const bool recording = options.record_fd() >= 0;
    if (error == 0 && recording) {
#if FRONDELLE_HAVE_CLONE_VFORK
        // Asked of the kernel: a C library that caches its pid would give ours.
        write_record(options, static_cast<long>(::syscall(SYS_getpid)));
#else
        write_record(options, static_cast<long>(::getpid()));
#endif
    }
    for (const SpawnOptions::Step& step : options.steps()) {
        if (error == 0) {
            error = run_step(step, args->close);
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

#if FRONDELLE_HAVE_CLONE_VFORK
// The child needs a stack of its own while it shares our memory; it only makes system calls.
constexpr std::size_t child_stack_size = 64 * 1024;

// Not instrumented either: a sanitizer's bookkeeping before the call to run_child would look at
// this small stack as if it were the thread's, and warn into the program's output.
__attribute__((no_sanitize("address", "undefined"))) int clone_entry(void* raw) {
    run_child(static_cast<ChildArgs*>(raw));
}

// clone(CLONE_VM | CLONE_VFORK) on a stack of its own: what vfork does, without the child
// running on the stack of a function that is still in the middle of a call.
pid_t start_child(ChildArgs& args, int& error) {
    void* stack = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) {
        error = errno;
        return -1;
    }
    const pid_t pid = ::clone(clone_entry, static_cast<char*>(stack) + child_stack_size,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    error = errno;
    ::munmap(stack, child_stack_size);
    return pid;
}
#else
// vfork: the child borrows our memory and this thread until it has run the program or given up,
// so the start keeps both properties the watchdog and the callers rely on (the child's record is
// written before we go on; its failure is this call's result). It runs on our stack below this
// frame and never returns from here.
pid_t start_child(ChildArgs& args, int& error) {
    ChildArgs* volatile shared = &args;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        run_child(shared);
    }
    error = errno;
    return pid;
}
#endif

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

bool resets_reserved_signals() {
    return FRONDELLE_HAVE_CLONE_VFORK != 0;
}

std::expected<pid_t, int> spawn(const char* program, char* const* argv, char* const* envp,
                                const SpawnOptions& options) {
    if (options.error() != 0) {
        return std::unexpected(options.error());
    }
    ChildArgs args{program, argv, envp, &options, {}, {}, 0};
    std::vector<int> open_descriptors;
    const bool closes = std::any_of(options.steps().begin(), options.steps().end(),
                                    [](const auto& step) { return step.kind == SpawnOptions::Step::Kind::CloseFrom; });
    if (closes) {
        args.close.kernel = detail::kernel_closes_from();
        if (!args.close.kernel) {
            // Listed here, where a directory can be read: what another thread opens between this
            // and the exec is missed, and anything opened then without close-on-exec would
            // reach the program.
            if (detail::list_open_descriptors(open_descriptors)) {
                args.close.open = &open_descriptors;
            } else {
                args.close.highest = highest_descriptor_limit();
                const long soft = ::sysconf(_SC_OPEN_MAX);
                args.close.batch = soft > 0 && soft < INT_MAX ? static_cast<int>(soft) : 1;
            }
        }
    }
    // Blocked until the child has reset our handlers: a signal caught in between would run one
    // of them on the child's side of the shared memory.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &args.mask);
    // Like vfork, the child shares our memory and we wait until it has run the program (or given
    // up): no copy of our address space, and a failure comes back as this call's result.
    int start_error = 0;
    const pid_t pid = start_child(args, start_error);
    ::pthread_sigmask(SIG_SETMASK, &args.mask, nullptr);
    if (pid < 0) {
        return std::unexpected(start_error);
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

}  // namespace sys
