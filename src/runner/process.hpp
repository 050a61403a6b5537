#pragma once

#include "runner/launcher.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

namespace runner {

// A started child process, the leader of its own process group, with the read end of the pipe
// that carries its stdout and stderr. The owner reaps it: dropping an unreaped child kills its
// group and waits for it, so no zombie survives an early return.
class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts `request` with stdin from /dev/null, stdout and stderr on one pipe, default signal
    // dispositions, an empty signal mask and no other inherited descriptor. The error's text is
    // the system's ("No such file or directory") or names the call that failed.
    static util::Result<ChildProcess> start(const ChunkRequest& request);

    pid_t pid() const { return m_pid; }
    int output_fd() const { return m_output.get(); }

    // Reads all output and reaps the process; when `cancel` is requested first, terminates the
    // process group: SIGTERM, then SIGKILL once `grace` has passed with the group still alive.
    ChunkOutcome collect(std::stop_token cancel, std::chrono::milliseconds grace);

private:
    ChildProcess(pid_t pid, util::UniqueFd output) : m_pid(pid), m_output(std::move(output)) {}

    pid_t m_pid = -1;
    util::UniqueFd m_output;
    bool m_reaped = false;
};

// A chunk's final state and the note appended to its output.
struct ExitNote {
    report::LineState state;
    std::string note;
};

// What a chunk's end means. `status` is the wait status, or nullopt when waiting failed with
// `wait_errno`. `running_at_cancel` tells whether the process was still running when the run
// was cancelled (false when it was not cancelled at all): only then does a non-zero end count as
// CANCELLED rather than FAILED. A death by a signal we did not send is FAILED and names the
// signal ("killed by signal 11 (Segmentation fault)").
ExitNote describe_exit(std::optional<int> status, int wait_errno, bool running_at_cancel);

// How long a cancelled process group gets between SIGTERM and SIGKILL. Long enough for a
// formatter to finish writing the file it holds, short enough that Ctrl-C feels immediate.
inline constexpr std::chrono::milliseconds termination_grace{2000};

}  // namespace runner
