// The wait set on Linux: one epoll over the descriptors and a pidfd per process. A process whose
// pidfd cannot be had (kernels before 5.3, seccomp profiles that refuse pidfd_open) is watched as
// the portable backend watches every process: SIGCHLD writes to a pipe in the set, and each byte
// sends us looking at those processes without reaping them.
#include "sys/wait_set.hpp"

#include "sys/internal.hpp"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <unordered_map>

namespace sys {

namespace {

// The epoll data of the SIGCHLD pipe. Watched things are told apart by a key of our own: a
// descriptor (pipe or pidfd) as itself, so that tags can be any value.
constexpr std::uint64_t child_signal_key = std::numeric_limits<std::uint64_t>::max();

struct Watched {
    std::uint64_t tag = 0;
    pid_t pid = -1;  // for a pidfd, the process it stands for
};

int open_pidfd(pid_t pid) {
#if FRONDELLE_HAVE_PIDFD_OPEN
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;  // close-on-exec by the kernel
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

struct WaitSet::State {
    int epoll = -1;
    std::unordered_map<int, Watched> by_fd;          // pipes and pidfds
    std::unordered_map<pid_t, int> pidfds;           // processes watched with a pidfd
    std::unordered_map<pid_t, std::uint64_t> swept;  // processes watched through SIGCHLD
    detail::ChildSignalPipe child_signals;
    std::vector<std::uint64_t> exited;  // found exited when added, reported by the next wait

    ~State() {
        for (const auto& [pid, fd] : pidfds) {
            ::close(fd);
        }
        if (epoll >= 0) {
            ::close(epoll);
        }
    }

    int watch(int fd, std::uint64_t key) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
    }

    int start_sweeping() {
        if (child_signals.fd() >= 0) {
            return 0;
        }
        if (const int error = detail::ChildSignalPipe::open(child_signals); error != 0) {
            return error;
        }
        return watch(child_signals.fd(), child_signal_key);
    }

    void sweep(std::vector<std::uint64_t>& ready) { detail::sweep_exited(swept, ready); }
};

WaitSet::WaitSet(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WaitSet::~WaitSet() = default;

std::expected<std::unique_ptr<WaitSet>, int> WaitSet::create() {
    detail::take_back_child_signal();
    auto state = std::make_unique<State>();
    state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->epoll < 0) {
        return std::unexpected(errno);
    }
    return std::unique_ptr<WaitSet>(new WaitSet(std::move(state)));
}

int WaitSet::add_descriptor(int fd, std::uint64_t tag) {
    if (const int error = m_state->watch(fd, static_cast<std::uint64_t>(fd)); error != 0) {
        return error;
    }
    m_state->by_fd[fd] = {tag, -1};
    return 0;
}

void WaitSet::remove_descriptor(int fd) {
    ::epoll_ctl(m_state->epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_state->by_fd.erase(fd);
}

int WaitSet::add_process(pid_t pid, std::uint64_t tag) {
    State& state = *m_state;
    const int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        if (const int error = state.watch(pidfd, static_cast<std::uint64_t>(pidfd)); error != 0) {
            ::close(pidfd);
            return error;
        }
        state.by_fd[pidfd] = {tag, pid};
        state.pidfds[pid] = pidfd;
        return 0;
    }
    if (const int error = state.start_sweeping(); error != 0) {
        return error;
    }
    // An exit before the handler was there, or whose byte an earlier sweep took, sends no more
    // signals: look once now.
    if (detail::child_exited(pid)) {
        state.exited.push_back(tag);
    } else {
        state.swept[pid] = tag;
    }
    return 0;
}

void WaitSet::remove_process(pid_t pid) {
    State& state = *m_state;
    state.swept.erase(pid);
    if (const auto it = state.pidfds.find(pid); it != state.pidfds.end()) {
        ::epoll_ctl(state.epoll, EPOLL_CTL_DEL, it->second, nullptr);
        state.by_fd.erase(it->second);
        ::close(it->second);
        state.pidfds.erase(it);
    }
}

int WaitSet::wait(std::vector<std::uint64_t>& ready, int timeout_ms) {
    State& state = *m_state;
    const std::size_t before = ready.size();
    ready.insert(ready.end(), state.exited.begin(), state.exited.end());
    state.exited.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::array<epoll_event, 64> events{};
    while (ready.size() == before) {
        int timeout = timeout_ms;
        if (timeout_ms > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int count = ::epoll_wait(state.epoll, events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
            if (key == child_signal_key) {
                state.child_signals.drain();
                state.sweep(ready);
                continue;
            }
            const auto it = state.by_fd.find(static_cast<int>(key));
            if (it == state.by_fd.end()) {
                continue;  // removed by now
            }
            ready.push_back(it->second.tag);
            if (it->second.pid >= 0) {
                remove_process(it->second.pid);  // an exit is reported once
            }
        }
        if (count == 0) {
            break;  // the timeout
        }
    }
    return 0;
}

const char* WaitSet::backend() const {
    return m_state->child_signals.fd() >= 0 ? "epoll+sigchld" : "epoll";
}

}  // namespace sys
