#pragma once

#include "util/result.hpp"
#include "sys/spawn.hpp"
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
// returns. It then reads the registry, a file of no name (a memory file on Linux, an unlinked
// temporary file elsewhere) with one fixed-width line per slot holding
// the process group running there (0 for none), sends SIGTERM to every group listed, and
// SIGKILL a second later. Keeping the registry in a shared file rather than in messages costs
// one pwrite per process start and end, and wakes the watchdog never.
//
// A group is listed by its leader itself, before it runs the command, so that no moment exists
// in which our death would leave a started command unlisted: the leader holds a copy of our end
// of the pipe until it runs the command, so the watchdog cannot wake before the entry is
// written. It is delisted before the leader is reaped, so that the group id it holds cannot have
// been reused when the watchdog acts on it.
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

    // Makes the child that `options` start list its own process group in `slot`, before any
    // other step (give it a session of its own). Slots are written at offsets of their own, so
    // children started from several threads need no lock.
    void list_from_child(sys::SpawnOptions& options, std::size_t slot) const;
    // Empties `slot`, before its leader is reaped.
    void forget(std::size_t slot);

    pid_t pid() const { return m_pid; }

private:
    Watchdog(pid_t pid, util::UniqueFd alive, util::UniqueFd registry)
        : m_pid(pid), m_alive(std::move(alive)), m_registry(std::move(registry)) {}

    pid_t m_pid = -1;
    util::UniqueFd m_alive;     // the pipe's write end: closing it wakes the watchdog
    util::UniqueFd m_registry;  // the file of no name
};

}  // namespace runner
