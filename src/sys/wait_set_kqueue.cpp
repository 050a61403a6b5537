// The wait set on macOS and the BSDs: one kqueue, with EVFILT_READ for the descriptors and
// EVFILT_PROC with NOTE_EXIT for each process. The kernel tells of the exit itself; nothing is
// reaped here.
#include "sys/wait_set.hpp"

#include "sys/internal.hpp"

#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <unordered_map>

namespace sys {

struct WaitSet::State {
    int queue = -1;
    std::unordered_map<int, std::uint64_t> descriptors;
    std::unordered_map<pid_t, std::uint64_t> processes;
    std::vector<std::uint64_t> exited;  // gone before they could be added, reported by the next wait

    ~State() {
        if (queue >= 0) {
            ::close(queue);
        }
    }

    int change(uintptr_t ident, short filter, unsigned short flags, unsigned int fflags) const {
        struct kevent change {};
        EV_SET(&change, ident, filter, flags, fflags, 0, nullptr);
        return ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : errno;
    }
};

WaitSet::WaitSet(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WaitSet::~WaitSet() = default;

std::expected<std::unique_ptr<WaitSet>, int> WaitSet::create() {
    detail::take_back_child_signal();
    auto state = std::make_unique<State>();
    state->queue = ::kqueue();
    if (state->queue < 0) {
        return std::unexpected(errno);
    }
    // A kqueue is not inherited across fork, but its descriptor would be across exec.
    ::fcntl(state->queue, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<WaitSet>(new WaitSet(std::move(state)));
}

int WaitSet::add_descriptor(int fd, std::uint64_t tag) {
    if (const int error = m_state->change(static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0); error != 0) {
        return error;
    }
    m_state->descriptors[fd] = tag;
    return 0;
}

void WaitSet::remove_descriptor(int fd) {
    m_state->change(static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE, 0);
    m_state->descriptors.erase(fd);
}

int WaitSet::add_process(pid_t pid, std::uint64_t tag) {
    const int error = m_state->change(static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT);
    if (error == ESRCH || (error == 0 && detail::child_exited(pid))) {
        // Exited already: some kernels refuse to watch a zombie, others never report it. A
        // report that still comes for a process found exited here is dropped in wait().
        m_state->exited.push_back(tag);
        return 0;
    }
    if (error != 0) {
        return error;
    }
    m_state->processes[pid] = tag;
    return 0;
}

void WaitSet::remove_process(pid_t pid) {
    if (m_state->processes.erase(pid) != 0) {
        m_state->change(static_cast<uintptr_t>(pid), EVFILT_PROC, EV_DELETE, 0);
    }
}

int WaitSet::wait(std::vector<std::uint64_t>& ready, int timeout_ms) {
    State& state = *m_state;
    const std::size_t before = ready.size();
    ready.insert(ready.end(), state.exited.begin(), state.exited.end());
    state.exited.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::array<struct kevent, 64> events{};
    while (ready.size() == before) {
        timespec timeout{};
        if (timeout_ms > 0) {
            const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
            const long long nanoseconds = std::max<long long>(left.count(), 0);
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        }
        const int count = ::kevent(state.queue, nullptr, 0, events.data(), static_cast<int>(events.size()),
                                   timeout_ms < 0 ? nullptr : &timeout);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            const struct kevent& event = events[static_cast<std::size_t>(i)];
            if (event.filter == EVFILT_PROC) {
                const auto it = state.processes.find(static_cast<pid_t>(event.ident));
                if (it != state.processes.end()) {
                    ready.push_back(it->second);
                    state.processes.erase(it);  // EV_ONESHOT: gone from the queue already
                }
            } else if (const auto it = state.descriptors.find(static_cast<int>(event.ident));
                       it != state.descriptors.end()) {
                ready.push_back(it->second);
            }
        }
    }
    return 0;
}

const char* WaitSet::backend() const {
    return "kqueue";
}

}  // namespace sys
