#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

namespace sys {

// Waits for descriptors to become readable and for child processes to exit, all at once, for an
// event loop. Each watched thing carries a tag of the caller's that wait() reports.
//
// One of three backends, chosen when the program is built:
// - epoll, with a pidfd for each process (Linux);
// - kqueue, with EVFILT_PROC for each process (macOS and the BSDs);
// - poll, with a self-pipe that SIGCHLD writes to, after which every watched process is looked
//   at without being reaped (waitid with WNOWAIT): the fallback for every other system.
// Where the epoll backend cannot get a pidfd (a kernel before 5.3, a seccomp profile refusing
// pidfd_open) it watches that process as the poll backend does.
//
// Not thread-safe: one thread uses a set.
class WaitSet {
public:
    static std::expected<std::unique_ptr<WaitSet>, int> create();
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Reports `tag` on every wait while `fd` is readable or its other end is closed. Returns 0
    // or an error number.
    int add_descriptor(int fd, std::uint64_t tag);
    // Call before closing `fd`: a descriptor that a child still holds a copy of would otherwise
    // go on being reported.
    void remove_descriptor(int fd);

    // Reports `tag` once, when `pid` (a child of ours, not reaped) has exited; also when it had
    // exited before this call. Returns 0 or an error number.
    int add_process(pid_t pid, std::uint64_t tag);
    // Stops watching `pid`; call before reaping it, whose pid could then be reused.
    void remove_process(pid_t pid);

    // Waits until something is ready, or `timeout_ms` has passed (-1: no limit), and appends the
    // tags of what is ready to `ready`, each once. Returns with nothing only on the timeout.
    // Returns 0 or an error number (EINTR included: a signal handler may want to be heard).
    int wait(std::vector<std::uint64_t>& ready, int timeout_ms);

    // "epoll", "kqueue" or "poll"; "epoll+sigchld" once a process had to be watched without a
    // pidfd.
    const char* backend() const;

    struct State;

private:
    explicit WaitSet(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace sys
