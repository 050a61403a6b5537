#include "runner/run_tasks.hpp"

#include "runner/command.hpp"
#include "runner/done_signal.hpp"
#include "runner/fair_semaphore.hpp"
#include "runner/program_lookup.hpp"
#include "runner/run_error.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace runner {

namespace {

using report::LineState;

struct CommandStep {
    const config::TaskCommand* command;
    report::Line line;
};

struct ConfigGroup;

struct PatternTask {
    std::size_t id;  // from 1, in plan order over the whole run; names the task in a panic
    const config::MatchedTask* matched;
    std::vector<CommandStep> steps;
    const std::optional<std::string>* search_path;  // shared by the tasks of one directory
    std::vector<std::shared_ptr<DoneSignal>> dependencies;
    std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
    report::Line line;
    ConfigGroup* group;
    std::optional<FairSemaphore::Ticket> ticket;  // taken up front for tasks without dependencies
};

struct ConfigGroup {
    explicit ConfigGroup(report::Line config_line) : line(std::move(config_line)) {}

    report::Line line;
    std::vector<PatternTask> tasks;

    std::mutex mutex;
    LineState state = LineState::COMPLETED;
    std::size_t remaining = 0;
    bool started = false;
    bool panicked = false;
};

// What all tasks of one run share.
struct Run {
    Run(const RunOptions& run_options, Launcher& run_launcher)
        : permits(run_options.concurrent == 0 ? FairSemaphore::max_permits : run_options.concurrent),
          options(run_options),
          launcher(run_launcher) {}

    FairSemaphore permits;
    std::stop_source run_token;
    RunOptions options;
    Launcher& launcher;
    std::vector<std::string> environment;

    std::mutex mutex;
    LineState state = LineState::COMPLETED;
    std::optional<util::Error> first_panic;
};

// The permit a task waits for and holds; given back however the task ends.
class PermitSlot {
public:
    PermitSlot(FairSemaphore& permits, std::optional<FairSemaphore::Ticket> ticket) : m_permits(permits) {
        if (ticket) {
            m_ticket = *ticket;
            m_queued = true;
        }
    }
    PermitSlot(const PermitSlot&) = delete;
    PermitSlot& operator=(const PermitSlot&) = delete;
    ~PermitSlot() { release(); }

    bool acquire(std::stop_token stop) {
        if (!m_queued) {
            m_ticket = m_permits.enqueue();
        }
        m_queued = false;
        m_held = m_permits.acquire(m_ticket, std::move(stop));
        return m_held;
    }
    void release() {
        if (m_held) {
            m_permits.release();
            m_held = false;
        }
        if (m_queued) {
            m_permits.abandon(m_ticket);
            m_queued = false;
        }
    }

private:
    FairSemaphore& m_permits;
    FairSemaphore::Ticket m_ticket = 0;
    bool m_queued = false;  // holds a ticket that was neither granted nor given up
    bool m_held = false;
};

// Steps 1 to 5 of a pattern task; returns the pattern's state.
LineState run_pattern(PatternTask& task, Run& run) {
    bool proceed = true;
    for (const auto& dependency : task.dependencies) {
        if (dependency->wait() == DoneSignal::Outcome::Dropped) {
            proceed = false;
            break;
        }
    }
    PermitSlot permit(run.permits, std::exchange(task.ticket, std::nullopt));
    if (proceed) {
        proceed = permit.acquire(run.run_token.get_token());
    }

    std::size_t next = 0;
    LineState state = LineState::COMPLETED;
    if (proceed) {
        {
            const std::lock_guard lock(task.group->mutex);
            if (!task.group->started) {
                task.group->started = true;
                task.group->line.set_state(LineState::STARTED);
            }
        }
        task.line.set_state(LineState::STARTED);
        const CommandContext context{
            .files = task.matched->files,
            .working_dir = task.matched->working_dir,
            .search_path = *task.search_path,
            .environment = run.environment,
            .max_arg_length = run.options.max_arg_length,
            .continue_on_error = run.options.continue_on_error,
            .run_token = run.run_token,
            .launcher = run.launcher,
        };
        for (; next < task.steps.size(); ++next) {
            if (run.run_token.stop_requested()) {
                break;
            }
            state = std::max(state, run_command(*task.steps[next].command, task.steps[next].line, context));
        }
    }
    permit.release();
    if (next < task.steps.size()) {
        for (std::size_t i = next; i < task.steps.size(); ++i) {
            task.steps[i].line.set_state(LineState::CANCELLED);
        }
        state = std::max(state, LineState::CANCELLED);
    }
    task.line.set_state(state);
    return state;
}

// Counts a task's end towards its group; the last one to end settles the group's line.
void end_task(PatternTask& task, Run& run, std::optional<LineState> state) {
    ConfigGroup& group = *task.group;
    const std::lock_guard lock(group.mutex);
    if (state) {
        group.state = std::max(group.state, *state);
    } else {
        group.panicked = true;
    }
    if (--group.remaining == 0 && !group.panicked) {
        // A group with a panicked task keeps its line as it was; closing the display settles it.
        group.line.set_state(group.state);
        const std::lock_guard run_lock(run.mutex);
        run.state = std::max(run.state, group.state);
    }
}

void record_panic(PatternTask& task, Run& run, std::string message) {
    {
        const std::lock_guard lock(run.mutex);
        if (!run.first_panic) {
            run.first_panic = run_error_panicked(task.id, message);
        }
    }
    run.run_token.request_stop();
}

// The body of a task's thread. Whatever escapes becomes a panic of this task: the run is
// cancelled and the dependants learn from the dropped signal that they must not run.
void pattern_thread(PatternTask& task, Run& run) {
    try {
        const LineState state = run_pattern(task, run);
        task.done->raise();
        end_task(task, run, state);
        return;
    } catch (const std::exception& error) {
        record_panic(task, run, error.what());
    } catch (...) {
        record_panic(task, run, {});
    }
    task.done->drop();
    end_task(task, run, std::nullopt);
}

std::optional<std::string> read_path_variable() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, std::stop_token ctrl_c) {
    return run_tasks(plan, work_dir, options, parent, std::move(ctrl_c), system_launcher());
}

util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, std::stop_token ctrl_c,
                             Launcher& launcher) {
    Run run(options, launcher);
    run.environment = current_environment();
    const std::optional<std::string> path_variable = read_path_variable();

    // Preparation: every line exists, every dependency is known before anything runs.
    std::map<std::string, std::optional<std::string>> search_paths;  // by working directory
    std::deque<ConfigGroup> groups;  // deque: the groups' addresses stay put
    std::size_t next_id = 1;
    for (const config::ConfigTasks& config : plan) {
        ConfigGroup& group = groups.emplace_back(parent.add_line(config.config_path.string()));
        group.tasks.reserve(config.tasks.size());
        group.remaining = config.tasks.size();
        // The most recent task of this configuration that uses each file. Keyed by the bytes of
        // the plan's own paths: comparing std::filesystem::path component by component made this
        // map the most expensive part of a large run.
        std::unordered_map<std::string_view, std::size_t> last_user;
        if (!config.tasks.empty()) {
            last_user.reserve(config.tasks.front().files.size());
        }
        for (std::size_t i = 0; i < config.tasks.size(); ++i) {
            const config::MatchedTask& matched = config.tasks[i];
            auto cached = search_paths.find(matched.working_dir.native());
            if (cached == search_paths.end()) {
                cached = search_paths
                             .emplace(matched.working_dir.native(),
                                      search_path_for(matched.working_dir, work_dir, path_variable))
                             .first;
            }
            report::Line line = group.line.add_line(matched.pattern);
            line.set_detail(file_count_detail(matched.files.size()));
            std::vector<CommandStep> steps;
            for (const config::TaskCommand& command : matched.commands) {
                steps.push_back({&command, line.add_line(command.text)});
            }
            std::set<std::size_t> waits_for;
            // The first task has nobody to wait for and nobody looks up the last one's files.
            if (i > 0) {
                for (const std::filesystem::path& file : matched.files) {
                    if (auto found = last_user.find(file.native()); found != last_user.end()) {
                        waits_for.insert(found->second);
                    }
                }
            }
            if (i + 1 < config.tasks.size()) {
                for (const std::filesystem::path& file : matched.files) {
                    last_user[file.native()] = i;
                }
            }
            PatternTask& task = group.tasks.emplace_back(PatternTask{
                .id = next_id++,
                .matched = &matched,
                .steps = std::move(steps),
                .search_path = &cached->second,
                .dependencies = {},
                .line = std::move(line),
                .group = &group,
                .ticket = std::nullopt,
            });
            for (const std::size_t index : waits_for) {
                task.dependencies.push_back(group.tasks[index].done);
            }
        }
    }

    // Ctrl-C cancels the run; a failure cancels only the run.
    const std::stop_callback link(ctrl_c, [&run] { run.run_token.request_stop(); });

    // Tasks without dependencies queue for permits in plan order before any thread runs, so that
    // with one permit the patterns run exactly in plan order.
    for (ConfigGroup& group : groups) {
        for (PatternTask& task : group.tasks) {
            if (task.dependencies.empty()) {
                task.ticket = run.permits.enqueue();
            }
        }
    }

    std::optional<util::Error> runtime_error;
    {
        std::vector<std::jthread> threads;
        for (ConfigGroup& group : groups) {
            for (PatternTask& task : group.tasks) {
                if (runtime_error) {
                    // Never started: it gives up its place in the queue and its dependants.
                    if (task.ticket) {
                        run.permits.abandon(*task.ticket);
                    }
                    task.done->drop();
                    end_task(task, run, std::nullopt);
                    continue;
                }
                try {
                    threads.emplace_back([&task, &run] { pattern_thread(task, run); });
                } catch (const std::system_error& error) {
                    runtime_error = util::system_error("failed to start thread", error.code().value());
                    run.run_token.request_stop();
                    if (task.ticket) {
                        run.permits.abandon(*task.ticket);
                    }
                    task.done->drop();
                    end_task(task, run, std::nullopt);
                }
            }
        }
    }  // joins every task

    if (runtime_error) {
        return util::fail(run_error_runtime(*runtime_error));
    }
    if (run.first_panic) {
        return util::fail(*run.first_panic);
    }
    if (ctrl_c.stop_requested()) {
        return util::fail(run_error_cancelled());
    }
    if (run.state == LineState::FAILED) {
        return util::fail(run_error_failed());
    }
    return {};
}

}  // namespace runner
