#pragma once

#include "report/display.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace runner {

// More permits than any run can use: what an unbounded `--concurrent` stands for.
inline constexpr std::uint64_t max_permits = (std::uint64_t{1} << 61) - 1;

// One pattern task as the scheduler sees it.
struct TaskShape {
    std::size_t group = 0;                  // its configuration, from 0 in plan order
    std::vector<std::size_t> dependencies;  // earlier tasks of the group it waits for, ascending
    std::size_t commands = 1;
};

// What the scheduler asks of its driver, one step at a time, in order.
struct Step {
    enum class Kind : std::uint8_t {
        StartGroup,      // the first task of `group` got a permit: the group's line is STARTED
        StartTask,       // `task` got a permit: its line is STARTED
        Resolve,         // `command` of `task` begins (its line STARTED): look its program up,
                         // split its files into chunks and answer with resolved()
        StartChunk,      // `chunk` of that command begins (its line STARTED): start its process
                         // and answer with chunk_ended()
        CancelChunks,    // the command's chunks from `chunk` on never run: CANCELLED
        EndCommand,      // a command of several chunks ended in `state` (a command of one
                         // chunk shares its line with the chunk, which has its state already)
        CancelCommands,  // the task's commands from `command` on never run: CANCELLED
        EndTask,         // `task` ended in `state`
        EndGroup,        // `group` ended in `state`
        TerminateAll,    // the run is cancelled: terminate every running process
    };
    Kind kind;
    std::size_t task = 0;
    std::size_t group = 0;
    std::size_t command = 0;
    std::size_t chunk = 0;
    report::LineState state = report::LineState::COMPLETED;
};

// The order of a run as a pure state machine: no processes, no threads, no clock. It is told
// what happened (a run started, a program was looked up, a chunk ended, the run was cancelled,
// a task failed unexpectedly) and answers with the steps to take.
//
// The rules: permits are granted first come, first served; tasks without dependencies ask in
// plan order when the run starts, a task with dependencies asks once all of them have ended,
// and tasks released by the same end ask in plan order. A task holds its permit while it runs
// its commands one after another, each command its chunks one after another. A FAILED chunk
// cancels the run unless `continue_on_error`. Once cancelled, nothing new starts: waiting tasks
// end CANCELLED, running processes are terminated, and what they end in is kept.
class Scheduler {
public:
    Scheduler(std::vector<TaskShape> tasks, std::size_t groups, std::uint64_t permits, bool continue_on_error);

    // Every task starts waiting for its dependencies or for a permit.
    void start();
    // The program of the command that `task` began was looked up; it runs in `chunks` (>= 1).
    void resolved(std::size_t task, std::size_t chunks);
    // The chunk that `task` started ended in `state`.
    void chunk_ended(std::size_t task, report::LineState state);
    // Cancels the run; later calls change nothing.
    void cancel();
    // `task` ended abnormally: its lines stay as they are, its group keeps its line, its
    // dependants never run, and the run is cancelled.
    void panicked(std::size_t task);

    // The next step to take, if any. Steps of a task that panicked are dropped.
    std::optional<Step> next_step();

    bool finished() const { return m_ended == m_tasks.size(); }
    bool ended(std::size_t task) const { return m_tasks[task].phase == Phase::Ended; }
    bool cancelled() const { return m_cancelled; }
    // The maximum of the states of the groups that ended normally, from COMPLETED.
    report::LineState state() const { return m_state; }

private:
    enum class Phase : std::uint8_t { Waiting, Queued, Resolving, Running, Ended };

    struct Task {
        std::size_t group = 0;
        std::size_t commands = 0;
        std::vector<std::size_t> dependants;  // ascending
        std::size_t waiting_for = 0;          // dependencies that have not ended
        bool dependency_panicked = false;
        bool holds_permit = false;
        Phase phase = Phase::Waiting;
        std::size_t command = 0;  // the command in progress, or the first never run
        std::size_t chunks = 0;
        std::size_t chunk = 0;
        report::LineState state = report::LineState::COMPLETED;
        report::LineState command_state = report::LineState::COMPLETED;
    };
    struct Group {
        std::size_t remaining = 0;
        report::LineState state = report::LineState::COMPLETED;
        bool started = false;
        bool panicked = false;
    };

    void emit(Step step) { m_steps.push_back(step); }
    void begin_command(std::size_t task);
    void next_chunk(std::size_t task);
    void end_command(std::size_t task);
    void end_task(std::size_t task);
    void release_dependants(std::size_t task);
    void cancel_queued();
    // Lets the tasks whose dependencies have all ended ask for permits, then grants them.
    void settle();

    std::vector<Task> m_tasks;
    std::vector<Group> m_groups;
    std::uint64_t m_free_permits;
    bool m_continue_on_error;
    bool m_cancelled = false;
    std::size_t m_ended = 0;
    report::LineState m_state = report::LineState::COMPLETED;
    std::deque<std::size_t> m_queue;  // tasks waiting for a permit, first come first
    std::deque<std::size_t> m_ready;  // tasks whose dependencies just ended, in that order
    std::deque<Step> m_steps;
};

}  // namespace runner
