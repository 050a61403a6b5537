/*
 * Drives the order of a run as a state machine over task indices. The driver reports events
 * through start, resolved, chunk_ended, cancel and panicked, then drains the answering steps with
 * next_step. Each event moves tasks through Waiting, Queued, Resolving, Running and Ended and
 * appends steps to m_steps. settle then moves released tasks to the permit queue and grants free
 * permits. Shared counters tie it together: waiting_for per task, remaining per group,
 * m_free_permits and m_ended. Ending a task never settles by itself; the public call that caused
 * it settles once at its end.
 */
#include "runner/scheduler.hpp"

#include <algorithm>
#include <cassert>

namespace runner {

using report::LineState;

Scheduler::Scheduler(std::vector<TaskShape> tasks, std::size_t groups, std::uint64_t permits, bool continue_on_error)
    : m_groups(groups), m_free_permits(std::min(permits, max_permits)), m_continue_on_error(continue_on_error) {
    assert(permits > 0);
    m_tasks.resize(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        Task& task = m_tasks[i];
        task.group = tasks[i].group;
        task.commands = tasks[i].commands;
        task.waiting_for = tasks[i].dependencies.size();
        for (const std::size_t dependency : tasks[i].dependencies) {
            // Dependencies must come earlier in plan order, so each dependants list fills in
            // ascending order as i grows, and a release pushes dependants in plan order.
            assert(dependency < i);
            m_tasks[dependency].dependants.push_back(i);
        }
        ++m_groups[task.group].remaining;
    }
}

void Scheduler::start() {
    for (std::size_t i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i].waiting_for == 0) {
            m_ready.push_back(i);
        }
    }
    settle();
}

void Scheduler::resolved(std::size_t task, std::size_t chunks) {
    Task& t = m_tasks[task];
    // A chunk count arriving for a task no longer Resolving is ignored; after panicked, for
    // instance, its phase is Ended.
    if (t.phase != Phase::Resolving) {
        return;  // a task that panicked meanwhile
    }
    assert(chunks > 0);
    t.chunks = chunks;
    // Each command restarts its chunk index and its own state at COMPLETED; the task's state keeps
    // the maximum across commands in end_command.
    t.chunk = 0;
    t.command_state = LineState::COMPLETED;
    next_chunk(task);
    settle();
}

void Scheduler::chunk_ended(std::size_t task, LineState state) {
    Task& t = m_tasks[task];
    if (t.phase != Phase::Running) {
        return;
    }
    t.command_state = std::max(t.command_state, state);
    // Cancelling before advancing matters: the following next_chunk or begin_command sees
    // m_cancelled and reports cancellation instead of starting more work. With 3 chunks and chunk
    // 0 FAILED, chunks 1 and 2 go out as one CancelChunks step from chunk 1, then EndCommand
    // follows.
    if (t.command_state == LineState::FAILED && !m_continue_on_error) {
        cancel();
    }
    if (++t.chunk < t.chunks) {
        next_chunk(task);
    } else {
        end_command(task);
    }
    settle();
}

void Scheduler::cancel() {
    if (m_cancelled) {
        return;
    }
    m_cancelled = true;
    emit({.kind = Step::Kind::TerminateAll});
    cancel_queued();
    settle();
}

void Scheduler::panicked(std::size_t task) {
    Task& t = m_tasks[task];
    if (t.phase == Phase::Ended) {
        cancel();  // it had ended already; what failed was the bookkeeping after its end
        return;
    }
    // Steps already emitted for this task but not yet taken are dropped, while a TerminateAll
    // queued meanwhile is kept.
    std::erase_if(m_steps,
                  [&](const Step& step) { return step.task == task && step.kind != Step::Kind::TerminateAll; });
    if (t.holds_permit) {
        t.holds_permit = false;
        ++m_free_permits;
    }
    std::erase(m_queue, task);
    t.phase = Phase::Ended;
    ++m_ended;
    Group& group = m_groups[t.group];
    group.panicked = true;
    --group.remaining;  // a group with a panicked task keeps its line as it was
    cancel();
    // Dependants are flagged before their release so settle ends them instead of queuing them; the
    // panicked task itself gets no EndTask step.
    for (const std::size_t dependant : t.dependants) {
        m_tasks[dependant].dependency_panicked = true;
    }
    release_dependants(task);
    settle();
}

std::optional<Step> Scheduler::next_step() {
    if (m_steps.empty()) {
        return std::nullopt;
    }
    Step step = m_steps.front();
    m_steps.pop_front();
    return step;
}

void Scheduler::begin_command(std::size_t task) {
    Task& t = m_tasks[task];
    // A task with zero commands, or one reaching its next command after cancellation, ends here at
    // once.
    if (m_cancelled || t.command >= t.commands) {
        end_task(task);
        return;
    }
    t.phase = Phase::Resolving;
    emit({.kind = Step::Kind::Resolve, .task = task, .group = t.group, .command = t.command});
}

void Scheduler::next_chunk(std::size_t task) {
    Task& t = m_tasks[task];
    if (m_cancelled) {
        emit(
            {.kind = Step::Kind::CancelChunks, .task = task, .group = t.group, .command = t.command, .chunk = t.chunk});
        // The skipped chunks raise the command to at least CANCELLED, while max keeps any state
        // that already ranks higher.
        t.command_state = std::max(t.command_state, LineState::CANCELLED);
        end_command(task);
        return;
    }
    t.phase = Phase::Running;
    emit({.kind = Step::Kind::StartChunk, .task = task, .group = t.group, .command = t.command, .chunk = t.chunk});
}

void Scheduler::end_command(std::size_t task) {
    Task& t = m_tasks[task];
    // With one chunk, the StartChunk line stands for the command, so no EndCommand is needed.
    if (t.chunks > 1) {
        emit({.kind = Step::Kind::EndCommand,
              .task = task,
              .group = t.group,
              .command = t.command,
              .state = t.command_state});
    }
    t.state = std::max(t.state, t.command_state);
    if (++t.command < t.commands) {
        begin_command(task);
    } else {
        end_task(task);
    }
}

void Scheduler::end_task(std::size_t task) {
    Task& t = m_tasks[task];
    if (t.holds_permit) {
        t.holds_permit = false;
        ++m_free_permits;
    }
    // A command index below commands means cancellation stopped the task early, and CancelCommands
    // covers every command from that index on.
    if (t.command < t.commands) {
        emit({.kind = Step::Kind::CancelCommands, .task = task, .group = t.group, .command = t.command});
        t.state = std::max(t.state, LineState::CANCELLED);
    }
    t.phase = Phase::Ended;
    ++m_ended;
    emit({.kind = Step::Kind::EndTask, .task = task, .group = t.group, .state = t.state});
    Group& group = m_groups[t.group];
    group.state = std::max(group.state, t.state);
    // Only the group's last task emits EndGroup, and m_state takes in only groups that ended
    // normally.
    if (--group.remaining == 0 && !group.panicked) {
        emit({.kind = Step::Kind::EndGroup, .task = task, .group = t.group, .state = group.state});
        m_state = std::max(m_state, group.state);
    }
    // Released dependants wait in m_ready; the caller's settle decides whether they queue or end.
    release_dependants(task);
}

void Scheduler::release_dependants(std::size_t task) {
    for (const std::size_t dependant : m_tasks[task].dependants) {
        if (--m_tasks[dependant].waiting_for == 0) {
            m_ready.push_back(dependant);
        }
    }
}

void Scheduler::cancel_queued() {
    // Queued tasks hold no permit and have begun no command, so end_task reports all their
    // commands as cancelled.
    while (!m_queue.empty()) {
        const std::size_t task = m_queue.front();
        m_queue.pop_front();
        end_task(task);
    }
}

void Scheduler::settle() {
    // A worklist rather than recursion: ending a task may release dependants that end at once
    // too (after a cancellation), and chains of them can be long.
    while (!m_ready.empty()) {
        const std::size_t task = m_ready.front();
        m_ready.pop_front();
        // Draining m_ready first keeps first come, first served: tasks released by one end enter
        // m_queue in plan order before any permit is granted.
        if (m_cancelled || m_tasks[task].dependency_panicked) {
            end_task(task);
        } else {
            m_tasks[task].phase = Phase::Queued;
            m_queue.push_back(task);
        }
    }
    // Each grant takes one permit, which end_task or panicked gives back; begin_command may end a
    // task at once, returning its permit within this loop.
    while (!m_cancelled && m_free_permits > 0 && !m_queue.empty()) {
        const std::size_t task = m_queue.front();
        m_queue.pop_front();
        Task& t = m_tasks[task];
        --m_free_permits;
        t.holds_permit = true;
        Group& group = m_groups[t.group];
        // StartGroup goes out only with the first task of its group to get a permit.
        if (!group.started) {
            group.started = true;
            emit({.kind = Step::Kind::StartGroup, .task = task, .group = t.group});
        }
        emit({.kind = Step::Kind::StartTask, .task = task, .group = t.group});
        begin_command(task);
    }
}

}  // namespace runner
