#include "runner/run_tasks.hpp"

#include "report/duration.hpp"
#include "runner/chunking.hpp"
#include "runner/environment.hpp"
#include "runner/process_set.hpp"
#include "runner/program_lookup.hpp"
#include "runner/run_error.hpp"
#include "runner/scheduler.hpp"
#include "util/shown.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace runner {

namespace {

using report::LineState;

// What the commands of one working directory share: the search path and the environment.
struct Directory {
    std::optional<std::string> search_path;
    std::shared_ptr<const std::vector<std::string>> environment;
    std::uint64_t environment_cost = 0;
};

struct PatternTask {
    std::size_t id;  // from 1, in plan order over the whole run; names the task in a panic
    const config::MatchedTask* matched;
    const Directory* directory;
    report::Line line;
    std::vector<report::Line> command_lines;
    // The command in progress: its program, its chunks and their lines (the command's own line
    // when there is one chunk).
    std::size_t command = 0;
    std::string program;
    std::vector<std::span<const std::filesystem::path>> chunks;
    std::vector<report::Line> chunk_lines;
    std::size_t chunk = 0;  // the chunk in progress
    // Where the program was looked for in vain: the command fails without starting anything.
    std::optional<std::string> not_found;
    std::chrono::steady_clock::time_point command_started;
    std::optional<std::chrono::steady_clock::time_point> started;  // the pattern's own start
    std::size_t chunk_files_done = 0;  // of the command in progress, in chunks that ended
    PatternResult result;
};

// How far a command split into chunks has come, on its line while it runs: a long run shows that
// it moves.
std::string chunk_progress(std::size_t chunks_done, std::size_t chunks, std::size_t files_done, std::size_t files) {
    return fmt::format("{}/{} chunks, {}/{} files done", chunks_done, chunks, files_done, files);
}

std::string file_count_detail(std::size_t count) {
    return fmt::format("{} file{}", count, count == 1 ? "" : "s");
}

std::optional<std::string> read_path_variable() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::size_t count_tasks(const config::TaskPlan& plan) {
    std::size_t count = 0;
    for (const config::ConfigTasks& config : plan) {
        count += config.tasks.size();
    }
    return count;
}

// One run: the lines and tasks prepared up front, then the loop that carries the scheduler's
// steps out through the launcher and feeds back what the launcher reports.
class Run {
public:
    Run(const RunOptions& options, const util::Interrupt& ctrl_c, Launcher& launcher)
        : m_options(options), m_ctrl_c(ctrl_c), m_launcher(launcher) {}

    // Every line exists and every dependency is known before anything runs.
    Scheduler prepare(const config::TaskPlan& plan, const std::filesystem::path& work_dir, const report::Line& parent);
    util::Result<void> drive(Scheduler& scheduler);

private:
    void take(Scheduler& scheduler, const Step& step);
    void handle(Scheduler& scheduler, LaunchEvent& event);
    void resolved(Scheduler& scheduler, std::size_t task, std::string program, std::optional<std::string> not_found);
    void panic(Scheduler& scheduler, std::size_t task, std::string message);
    void chunk_ended(Scheduler& scheduler, PatternTask& task, std::size_t index, ChunkOutcome&& outcome);
    // The time the command in progress of `task` has taken, for its line.
    std::string command_duration(const PatternTask& task) const;
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    RunOptions m_options;
    std::filesystem::path m_work_dir;
    bool m_verbose = false;
    const util::Interrupt& m_ctrl_c;
    Launcher& m_launcher;
    std::vector<std::string> m_environment;
    std::map<std::string, Directory> m_directories;  // by working directory; addresses stay put
    std::vector<report::Line> m_group_lines;
    std::vector<PatternTask> m_tasks;
    std::optional<util::Error> m_first_panic;
};

Scheduler Run::prepare(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                       const report::Line& parent) {
    m_environment = current_environment();
    m_work_dir = work_dir;
    m_verbose = parent.display()->verbosity() == report::Verbosity::Verbose;
    const std::optional<std::string> path_variable = read_path_variable();
    std::vector<TaskShape> shapes;
    m_tasks.reserve(count_tasks(plan));
    shapes.reserve(m_tasks.capacity());
    for (const config::ConfigTasks& config : plan) {
        const std::size_t group = m_group_lines.size();
        const std::size_t first = m_tasks.size();
        const report::Line& group_line =
            m_group_lines.emplace_back(parent.add_line(util::quote_path(config.config_path.string())));
        // The most recent task of this configuration that uses each file. Keyed by the bytes of
        // the plan's own paths: comparing std::filesystem::path component by component made this
        // map the most expensive part of a large run.
        std::unordered_map<std::string_view, std::size_t> last_user;
        if (!config.tasks.empty()) {
            last_user.reserve(config.tasks.front().files.size());
        }
        for (std::size_t i = 0; i < config.tasks.size(); ++i) {
            const config::MatchedTask& matched = config.tasks[i];
            auto directory = m_directories.find(matched.working_dir.native());
            if (directory == m_directories.end()) {
                Directory prepared;
                prepared.search_path = search_path_for(matched.working_dir, work_dir, path_variable);
                auto environment = std::make_shared<const std::vector<std::string>>(
                    child_environment(m_environment, prepared.search_path));
                prepared.environment_cost = environment_cost(*environment);
                prepared.environment = std::move(environment);
                directory = m_directories.emplace(matched.working_dir.native(), std::move(prepared)).first;
            }
            report::Line line = group_line.add_line(matched.pattern);
            line.set_detail(file_count_detail(matched.files.size()));
            std::vector<report::Line> command_lines;
            command_lines.reserve(matched.commands.size());
            for (const config::TaskCommand& command : matched.commands) {
                command_lines.push_back(line.add_line(command.text));
            }
            std::set<std::size_t> waits_for;
            // The first task has nobody to wait for and nobody looks up the last one's files.
            if (i > 0) {
                for (const std::filesystem::path& file : matched.files) {
                    if (auto found = last_user.find(file.native()); found != last_user.end()) {
                        waits_for.insert(first + found->second);
                    }
                }
            }
            if (i + 1 < config.tasks.size()) {
                for (const std::filesystem::path& file : matched.files) {
                    last_user[file.native()] = i;
                }
            }
            shapes.push_back({group, {waits_for.begin(), waits_for.end()}, matched.commands.size()});
            m_tasks.push_back(PatternTask{
                .id = m_tasks.size() + 1,
                .matched = &matched,
                .directory = &directory->second,
                .line = std::move(line),
                .command_lines = std::move(command_lines),
                .command = 0,
                .program = {},
                .chunks = {},
                .chunk_lines = {},
                .chunk = 0,
                .not_found = std::nullopt,
                .command_started = {},
                .started = std::nullopt,
                .chunk_files_done = 0,
                .result = {},
            });
        }
    }
    const std::uint64_t permits = m_options.concurrent == 0 ? max_permits : m_options.concurrent;
    return Scheduler(std::move(shapes), m_group_lines.size(), permits, m_options.continue_on_error);
}

util::Result<void> Run::drive(Scheduler& scheduler) {
    bool interrupted = false;
    const auto notice_ctrl_c = [&] {
        if (!interrupted && m_ctrl_c.requested()) {
            interrupted = true;
            scheduler.cancel();
        }
    };
    // A Ctrl-C that came before the run lets nothing start.
    notice_ctrl_c();
    scheduler.start();
    std::vector<LaunchEvent> events;
    for (;;) {
        while (const std::optional<Step> step = scheduler.next_step()) {
            take(scheduler, *step);
        }
        if (scheduler.finished()) {
            break;
        }
        events.clear();
        m_launcher.wait(events, interrupted ? -1 : m_ctrl_c.fd());
        notice_ctrl_c();
        for (LaunchEvent& event : events) {
            handle(scheduler, event);
        }
    }

    if (m_options.results != nullptr) {
        m_options.results->clear();
        for (const PatternTask& task : m_tasks) {
            m_options.results->push_back(task.result);
        }
    }
    if (m_first_panic) {
        return util::fail(*m_first_panic);
    }
    if (interrupted) {
        return util::fail(run_error_cancelled());
    }
    if (scheduler.state() == LineState::FAILED) {
        return util::fail(run_error_failed());
    }
    return {};
}

void Run::take(Scheduler& scheduler, const Step& step) {
    if (step.kind == Step::Kind::TerminateAll) {
        m_launcher.terminate_all();
        return;
    }
    // Whatever escapes a task's step becomes a panic of that task: the run is cancelled and its
    // dependants never run.
    try {
        PatternTask& task = m_tasks[step.task];
        switch (step.kind) {
            case Step::Kind::StartGroup:
                m_group_lines[step.group].set_state(LineState::STARTED);
                break;
            case Step::Kind::StartTask:
                task.started = now();
                task.line.set_state(LineState::STARTED);
                break;
            case Step::Kind::Resolve: {
                task.command = step.command;
                task.command_started = now();
                task.command_lines[step.command].set_state(LineState::STARTED);
                const config::TaskCommand& command = task.matched->commands[step.command];
                m_launcher.resolve(step.task, command.program, task.matched->working_dir, task.directory->search_path);
                break;
            }
            case Step::Kind::StartChunk: {
                task.chunk = step.chunk;
                task.chunk_lines[step.chunk].set_state(LineState::STARTED);
                const config::TaskCommand& command = task.matched->commands[step.command];
                if (task.not_found) {
                    // Starting it would only say "No such file or directory", as if a file were
                    // missing; name the program and where it was looked for instead.
                    chunk_ended(scheduler, task, step.task,
                                {LineState::FAILED,
                                 fmt::format("failed to run {}: {}\n", command.program, *task.not_found)});
                    break;
                }
                ChunkRequest request;
                request.argv.reserve(1 + command.args.size() + task.chunks[step.chunk].size());
                request.argv.push_back(task.program);
                request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
                for (const std::filesystem::path& file : task.chunks[step.chunk]) {
                    request.argv.push_back(file.native());
                }
                request.working_dir = task.matched->working_dir;
                request.environment = task.directory->environment;
                m_launcher.start(step.task, request);
                break;
            }
            case Step::Kind::CancelChunks:
                for (std::size_t k = step.chunk; k < task.chunk_lines.size(); ++k) {
                    task.chunk_lines[k].set_state(LineState::CANCELLED);
                }
                break;
            case Step::Kind::EndCommand:
                task.command_lines[step.command].set_detail(command_duration(task));
                task.command_lines[step.command].set_state(step.state);
                task.result.failed_commands += step.state == LineState::FAILED ? 1 : 0;  // of chunks
                break;
            case Step::Kind::CancelCommands:
                for (std::size_t c = step.command; c < task.command_lines.size(); ++c) {
                    task.command_lines[c].set_state(LineState::CANCELLED);
                }
                break;
            case Step::Kind::EndTask:
                task.result.state = step.state;
                if (task.started) {
                    task.result.duration = now() - *task.started;
                }
                task.line.set_state(step.state);
                break;
            case Step::Kind::EndGroup:
                m_group_lines[step.group].set_state(step.state);
                break;
            case Step::Kind::TerminateAll:
                break;
        }
    } catch (const std::exception& error) {
        panic(scheduler, step.task, error.what());
    } catch (...) {
        panic(scheduler, step.task, {});
    }
}

void Run::handle(Scheduler& scheduler, LaunchEvent& event) {
    if (scheduler.ended(event.slot)) {
        return;  // news for a task that panicked meanwhile
    }
    try {
        if (event.kind == LaunchEvent::Kind::Resolved) {
            resolved(scheduler, event.slot, std::move(event.program), std::move(event.not_found));
            return;
        }
        chunk_ended(scheduler, m_tasks[event.slot], event.slot, std::move(event.outcome));
    } catch (const std::exception& error) {
        panic(scheduler, event.slot, error.what());
    } catch (...) {
        panic(scheduler, event.slot, {});
    }
}

// Splits the command's files into chunks that fit the command-line limit, now that the
// program's length is known, and gives each chunk its line when there are several.
void Run::resolved(Scheduler& scheduler, std::size_t index, std::string program, std::optional<std::string> not_found) {
    PatternTask& task = m_tasks[index];
    const config::TaskCommand& command = task.matched->commands[task.command];
    task.program = std::move(program);
    const std::uint64_t limit = command_line_limit(m_options.max_arg_length, task.directory->environment_cost);
    const std::uint64_t budget = file_budget(limit, task.program, command.args);
    static const std::vector<std::filesystem::path> no_files;
    task.chunks = split_into_chunks(command.pass_filenames ? task.matched->files : no_files, budget);
    const report::Line& line = task.command_lines[task.command];
    task.not_found = std::move(not_found);
    task.chunk_lines.clear();
    task.chunk_files_done = 0;
    // In a repository of several projects the program found may not be the one a project
    // installed for its files; with --verbose the command's output says which one ran.
    if (!task.not_found && m_verbose) {
        const std::vector<PassedOver> passed = passed_over_tool_dirs(
            command.program, task.program, command.pass_filenames ? task.matched->files : no_files, m_work_dir);
        if (!passed.empty()) {
            line.append_output(fmt::format("ran {}, {}\n", shown_program(task.program, m_work_dir),
                                           describe_passed_over(command.program, passed, m_work_dir)));
        }
    }
    if (task.chunks.size() == 1) {
        task.chunk_lines.push_back(line);
    } else {
        line.set_detail(chunk_progress(0, task.chunks.size(), 0, task.matched->files.size()));
        // Every chunk's line exists before the first one runs, so the display shows the whole job.
        for (std::size_t i = 0; i < task.chunks.size(); ++i) {
            report::Line chunk_line = line.add_line(fmt::format("chunk {}/{}", i + 1, task.chunks.size()));
            chunk_line.set_detail(file_count_detail(task.chunks[i].size()));
            task.chunk_lines.push_back(std::move(chunk_line));
        }
    }
    scheduler.resolved(index, task.chunks.size());
}

void Run::chunk_ended(Scheduler& scheduler, PatternTask& task, std::size_t index, ChunkOutcome&& outcome) {
    // Output first: the display prints a line's output when the line becomes final.
    const report::Line& line = task.chunk_lines[task.chunk];
    line.append_output(std::move(outcome.output));
    if (task.chunks.size() == 1) {
        line.set_detail(command_duration(task));  // the command's own line
    } else {
        task.chunk_files_done += task.chunks[task.chunk].size();
        task.command_lines[task.command].set_detail(chunk_progress(
            task.chunk + 1, task.chunks.size(), task.chunk_files_done, task.matched->files.size()));
    }
    line.set_state(outcome.state);
    if (task.chunks.size() == 1 && outcome.state == LineState::FAILED) {
        ++task.result.failed_commands;  // the chunk was the whole command: no end of its own follows
    }
    scheduler.chunk_ended(index, outcome.state);
}

std::string Run::command_duration(const PatternTask& task) const {
    return report::format_duration(now() - task.command_started);
}

void Run::panic(Scheduler& scheduler, std::size_t task, std::string message) {
    if (!m_first_panic) {
        m_first_panic = run_error_panicked(m_tasks[task].id, message);
    }
    scheduler.panicked(task);
}

}  // namespace

util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, const util::Interrupt& ctrl_c) {
    auto processes = ProcessSet::create(
        count_tasks(plan), termination_grace,
        options.spill_dir.empty() ? nullptr : util::Spool::create(options.spill_dir));
    if (!processes) {
        return util::fail(run_error_runtime(processes.error()));
    }
    return run_tasks(plan, work_dir, options, parent, ctrl_c, **processes);
}

util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, const util::Interrupt& ctrl_c,
                             Launcher& launcher) {
    Run run(options, ctrl_c, launcher);
    Scheduler scheduler = run.prepare(plan, work_dir, parent);
    return run.drive(scheduler);
}

}  // namespace runner
