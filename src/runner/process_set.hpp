#pragma once

#include "runner/launcher.hpp"
#include "runner/watchdog.hpp"
#include "runner/worker_pool.hpp"
#include "sys/wait_set.hpp"
#include "util/result.hpp"
#include "util/spool.hpp"
#include "util/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// How long a cancelled process group gets between SIGTERM and SIGKILL. Long enough for a
// formatter to finish writing the file it holds, short enough that Ctrl-C feels immediate.
inline constexpr std::chrono::milliseconds termination_grace{2000};

// The launcher of real processes: the chunks of a run as one set, waited for with one wait set
// (sys/wait_set.hpp) over their output pipes, their exits and a wake-up descriptor (the run's
// interrupt), in the shape of ninja's SubprocessSet. Each chunk runs in a session and process group of its own, with
// stdin from /dev/null and stdout and stderr on one pipe, so that both arrive merged in the
// order written. A chunk ends when its pipe is closed (by everything that held it) and its
// process has exited. Program lookups and the process starts themselves run on a few worker
// threads (see worker_pool.hpp), and a watchdog ends the process groups if we are killed (see
// watchdog.hpp).
class ProcessSet final : public Launcher {
public:
    // A set for `slots` slots. `grace` is the time between SIGTERM and SIGKILL on cancellation.
    // What the processes write is captured into buffers of `spool` (all in memory without one).
    static util::Result<std::unique_ptr<ProcessSet>> create(std::size_t slots,
                                                            std::chrono::milliseconds grace = termination_grace,
                                                            std::shared_ptr<util::Spool> spool = nullptr);
    // Kills and reaps whatever still runs.
    ~ProcessSet() override;

    void resolve(std::size_t slot, const std::string& word, const std::filesystem::path& working_dir,
                 const std::optional<std::string>& search_path) override;
    void start(std::size_t slot, const ChunkRequest& request) override;
    void terminate_all() override;
    void wait(std::vector<LaunchEvent>& events, int wake_fd) override;

    // The worker threads: a constant, whatever the number of patterns.
    static constexpr std::size_t worker_threads = 4;

    // How many chunks are running (or being started).
    std::size_t running() const { return m_running; }
    // How many chunks may run at once, given the limit on open descriptors (each running chunk
    // holds two). Chunks started beyond it wait in the set, as if running, until one ends, so
    // that a run of many patterns without a bound on concurrency does not fail for want of
    // descriptors under the common soft limit of 1,024.
    static std::size_t capacity_for_descriptors();
    // The watchdog's process, for tests.
    pid_t watchdog_pid() const { return m_watchdog.pid(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Chunk {
        bool starting = true;  // on a worker thread still; no process to look at yet
        pid_t pid = -1;
        util::UniqueFd output;  // closed once read to its end
        util::SpoolBuffer buffer;
        bool exited = false;
        bool cancelled = false;
        bool running_at_cancel = false;
        std::optional<Clock::time_point> kill_at;     // SIGKILL then, after SIGTERM
        std::optional<Clock::time_point> abandon_at;  // stop waiting for the pipe then
    };

    struct Deferred {
        std::size_t slot;
        ChunkRequest request;
    };

    // What a worker reports: a program looked up, or a process started (or not).
    struct Completion;
    using Workers = WorkerPool<Completion>;

    ProcessSet(std::size_t slots, std::chrono::milliseconds grace, std::unique_ptr<sys::WaitSet> waits,
               Watchdog watchdog, std::unique_ptr<Workers> workers, std::shared_ptr<util::Spool> spool);
    void spawn(std::size_t slot, ChunkRequest request);
    // Runs a lookup or a start, here when nothing else is going on, else on a worker.
    // `own_chunks` is what the job itself adds to the running count (1 for a start).
    void run_job(std::function<Completion()> job, std::size_t own_chunks);
    void complete(Completion& completion, std::vector<LaunchEvent>& events);
    void terminate(Chunk& chunk, Clock::time_point now);
    void close_watched(util::UniqueFd& fd);
    void read_output(std::size_t slot);
    // Moves a chunk on once its deadlines pass, and ends it when its pipe and process are done.
    void advance(std::size_t slot, Clock::time_point now, std::vector<LaunchEvent>& events);
    void finish(std::size_t slot, std::vector<LaunchEvent>& events);
    int timeout_ms(Clock::time_point now) const;

    std::chrono::milliseconds m_grace;
    std::shared_ptr<util::Spool> m_spool;
    std::unique_ptr<sys::WaitSet> m_waits;
    Watchdog m_watchdog;
    std::unique_ptr<Workers> m_workers;          // after the watchdog, which its jobs use
    std::size_t m_posted = 0;                    // jobs on the workers, not yet complete
    std::vector<std::optional<Chunk>> m_chunks;  // by slot
    std::size_t m_running = 0;
    std::size_t m_capacity;
    std::deque<Deferred> m_deferred;     // started while at capacity, in order
    std::vector<LaunchEvent> m_settled;  // ends known without waiting, reported by the next wait()
    int m_watched_wake_fd = -1;
    // Only then are there deadlines to keep.
    bool m_terminating = false;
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

}  // namespace runner
