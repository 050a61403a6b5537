#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>

namespace runner {

// Makes the commands die with us. Commands run in sessions of their own (so that they have no
// controlling terminal and can be terminated as groups), which also means that nothing ends
// them when we are killed: SIGKILL, the OOM killer, a CI job's timeout or an editor's forced
// stop would leave formatters rewriting files after the user has moved on.
//
// The watchdog is a small shell started alongside the commands, in a session of its own too, so
// that no signal meant for us or for our process group reaches it. It blocks reading a pipe
// whose only writer is this process; the kernel closes that end however we end, and the read
// returns. It then reads the registry, a memory file with one fixed-width line per slot holding
// the process group running there (0 for none), sends SIGTERM to every group listed, and
// SIGKILL a second later. Keeping the registry in shared memory rather than in messages costs
// one pwrite per process start and end, and wakes the watchdog never.
//
// A group is listed after its leader has started and delisted before the leader is reaped, so
// that the group id it holds cannot have been reused when the watchdog acts on it.
class Watchdog {
public:
    // Starts the watchdog with `slots` empty lines.
    static util::Result<Watchdog> start(std::size_t slots);
    Watchdog(Watchdog&& other) noexcept;
    Watchdog& operator=(Watchdog&&) = delete;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Empties the registry and lets the watchdog go. It is reaped once it has gone, here or at a
    // later start or stop, not waited for.
    ~Watchdog();

    void watch(std::size_t slot, pid_t group);
    void forget(std::size_t slot);

    pid_t pid() const { return m_pid; }

private:
    Watchdog(pid_t pid, util::UniqueFd alive, util::UniqueFd registry)
        : m_pid(pid), m_alive(std::move(alive)), m_registry(std::move(registry)) {}
    void write_slot(std::size_t slot, pid_t group);

    pid_t m_pid = -1;
    util::UniqueFd m_alive;     // the pipe's write end: closing it wakes the watchdog
    util::UniqueFd m_registry;  // the memory file
};

}  // namespace runner
