// The portable wait set: poll() over the descriptors and a pipe that SIGCHLD writes to; after
// each byte, every watched process is looked at without being reaped (waitid with WNOWAIT),
// which keeps its pid, and the process group it leads, ours until the caller reaps it.
#include "sys/wait_set.hpp"

#include "sys/internal.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

namespace sys {

struct WaitSet::State {
    // [0] is the SIGCHLD pipe; the rest in the order added, with their tags beside them.
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> tags;
    std::unordered_map<pid_t, std::uint64_t> processes;
    detail::ChildSignalPipe child_signals;
    std::vector<std::uint64_t> exited;  // found exited when added, reported by the next wait

    void sweep(std::vector<std::uint64_t>& ready) { detail::sweep_exited(processes, ready); }
};

WaitSet::WaitSet(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WaitSet::~WaitSet() = default;

std::expected<std::unique_ptr<WaitSet>, int> WaitSet::create() {
    detail::take_back_child_signal();
    auto state = std::make_unique<State>();
    if (const int error = detail::ChildSignalPipe::open(state->child_signals); error != 0) {
        return std::unexpected(error);
    }
    state->fds.push_back({state->child_signals.fd(), POLLIN, 0});
    state->tags.push_back(0);
    return std::unique_ptr<WaitSet>(new WaitSet(std::move(state)));
}

int WaitSet::add_descriptor(int fd, std::uint64_t tag) {
    m_state->fds.push_back({fd, POLLIN, 0});
    m_state->tags.push_back(tag);
    return 0;
}

void WaitSet::remove_descriptor(int fd) {
    State& state = *m_state;
    for (std::size_t i = 1; i < state.fds.size(); ++i) {
        if (state.fds[i].fd == fd) {
            state.fds.erase(state.fds.begin() + static_cast<std::ptrdiff_t>(i));
            state.tags.erase(state.tags.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

int WaitSet::add_process(pid_t pid, std::uint64_t tag) {
    // An exit before this call may have left its byte to an earlier sweep: look once now.
    if (detail::child_exited(pid)) {
        m_state->exited.push_back(tag);
    } else {
        m_state->processes[pid] = tag;
    }
    return 0;
}

void WaitSet::remove_process(pid_t pid) {
    m_state->processes.erase(pid);
}

int WaitSet::wait(std::vector<std::uint64_t>& ready, int timeout_ms) {
    State& state = *m_state;
    const std::size_t before = ready.size();
    ready.insert(ready.end(), state.exited.begin(), state.exited.end());
    state.exited.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ready.size() == before) {
        int timeout = timeout_ms;
        if (timeout_ms > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int count = ::poll(state.fds.data(), static_cast<nfds_t>(state.fds.size()), timeout);
        if (count < 0) {
            if (errno == EINTR) {
                continue;  // SIGCHLD, most likely: its byte is in the pipe
            }
            return errno;
        }
        if (count == 0) {
            break;  // the timeout
        }
        if (state.fds[0].revents != 0) {
            // Drained before the look, so that an exit after it leaves a byte for the next turn.
            state.child_signals.drain();
            state.sweep(ready);
        }
        for (std::size_t i = 1; i < state.fds.size(); ++i) {
            // POLLHUP and POLLERR without POLLIN: the writer is gone, which reads as end of file.
            if (state.fds[i].revents != 0) {
                ready.push_back(state.tags[i]);
            }
        }
    }
    return 0;
}

const char* WaitSet::backend() const {
    return "poll";
}

}  // namespace sys
