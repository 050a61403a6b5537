#include "workflow/run.hpp"

#include "config/load.hpp"
#include "git/config_value.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "report/duration.hpp"
#include "report/style.hpp"
#include "runner/environment.hpp"
#include "runner/plan_outline.hpp"
#include "runner/run_error.hpp"
#include "runner/run_tasks.hpp"
#include "selection/file_selection.hpp"
#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "util/shown.hpp"
#include "util/signals.hpp"
#include "workflow/apply.hpp"
#include "workflow/backup.hpp"
#include "workflow/backup_guard.hpp"
#include "workflow/commit_command.hpp"
#include "workflow/completed_runs.hpp"
#include "workflow/recover.hpp"
#include "workflow/run_lock.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <system_error>
#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace workflow {
namespace {

namespace fs = std::filesystem;

// What a run leaves behind when it returns: the repository, with the library's caches of its
// objects, and the selection, with the index. The process ends at once after that, once its
// output is flushed (and its locks released, which happens before): the system takes the memory
// back far faster than freeing it piece by piece would. Kept where a global reaches them, so that
// a leak check sees them as held, never as lost; and never freed after the library shut down.
class LeaveToExit {
public:
    LeaveToExit(git::Repository& repo, util::Result<selection::FileSelection>& selection)
        : m_repo(&repo), m_selection(&selection) {}
    LeaveToExit(const LeaveToExit&) = delete;
    LeaveToExit& operator=(const LeaveToExit&) = delete;
    ~LeaveToExit() {
        struct Leftovers {
            git::Repository repo;
            std::optional<selection::FileSelection> selection;
        };
        static Leftovers* kept = nullptr;
        delete kept;  // a second run in one process: the first one's are of no more use
        kept = new Leftovers{std::move(*m_repo), std::nullopt};
        if (*m_selection) {
            kept->selection.emplace(std::move(**m_selection));
        }
    }

private:
    git::Repository* m_repo;
    util::Result<selection::FileSelection>* m_selection;
};

// How the run's files are named in its messages: "Could not find any staged files".
const char* adjective(selection::SelectionMode::Kind kind) {
    switch (kind) {
        case selection::SelectionMode::Kind::Staged: return "staged";
        case selection::SelectionMode::Kind::Diff: return "changed";
        case selection::SelectionMode::Kind::Unstaged: return "unstaged";
        case selection::SelectionMode::Kind::Files: return "given";
        case selection::SelectionMode::Kind::All: return "working tree";
    }
    return "";
}

void warn(const report::Line& parent, std::string message) {
    parent.add_line(std::move(message)).set_state(report::LineState::WARN);
}

std::optional<std::string> environment_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool is_off_switch(std::string_view value) {
    constexpr std::string_view word = "false";
    return value == "0" || std::ranges::equal(value, word, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The patterns named in FRONDELLE_SKIP: separated by commas, blanks around each ignored. A comma
// inside braces belongs to the pattern ("*.{js,ts}").
std::vector<std::string> skipped_patterns() {
    std::vector<std::string> patterns;
    const std::string list = environment_value("FRONDELLE_SKIP").value_or("");
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = start;
        for (int depth = 0; end < list.size() && (list[end] != ',' || depth > 0); ++end) {
            if (list[end] == '\\' && end + 1 < list.size()) {
                ++end;
            } else if (list[end] == '{') {
                ++depth;
            } else if (list[end] == '}' && depth > 0) {
                --depth;
            }
        }
        std::string_view name = std::string_view(list).substr(start, end - start);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
            name.remove_prefix(1);
        }
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.remove_suffix(1);
        }
        if (!name.empty()) {
            patterns.emplace_back(name);
        }
        start = end + 1;
    }
    return patterns;
}

// Takes the patterns named in FRONDELLE_SKIP out of `plan`, showing one line for each, and
// says how many it took.
std::size_t skip_patterns(config::TaskPlan& plan, const report::Line& parent) {
    const std::vector<std::string> skipped = skipped_patterns();
    if (skipped.empty()) {
        return 0;
    }
    std::size_t count = 0;
    for (config::ConfigTasks& config : plan) {
        std::erase_if(config.tasks, [&](const config::MatchedTask& task) {
            if (std::ranges::find(skipped, task.pattern) == skipped.end()) {
                return false;
            }
            warn(parent, fmt::format("Skipped {} > {} (FRONDELLE_SKIP)", util::quote_path(config.config_path.string()),
                                     task.pattern));
            ++count;
            return true;
        });
    }
    std::erase_if(plan, [](const config::ConfigTasks& config) { return config.tasks.empty(); });
    return count;
}

// The dry run's answer goes to standard output: it is what was asked for, to read or to keep.
util::Result<void> print_outline(const config::TaskPlan& plan, const std::vector<config::UnmatchedPatterns>& unmatched,
                                 const fs::path& work_dir, std::uint64_t max_arg_length) {
    runner::OutlineOptions options;
    options.max_arg_length = max_arg_length;
    options.environment = runner::current_environment();
    options.path = environment_value("PATH");
    const report::GetEnv getenv = [](std::string_view name) { return environment_value(name); };
    const std::string_view dash = report::unicode_supported(getenv) ? report::unicode_glyphs().dash
                                                                    : report::fallback_glyphs().dash;
    std::string text;
    for (const runner::OutlineEntry& entry : runner::outline_plan(plan, unmatched, work_dir, options)) {
        text += std::string(2 * entry.depth, ' ');
        text += entry.text;
        if (!entry.detail.empty()) {
            text += fmt::format(" {} {}", dash, entry.detail);
        }
        text += '\n';
    }
    auto written = util::write_all(STDOUT_FILENO, text);
    // Nobody reads any more, as after `| head`: nothing is lost that was wanted.
    if (!written && !written.error().is(std::errc::broken_pipe)) {
        return util::fail("failed to write the outline", written);
    }
    return {};
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::size_t failed_commands(const std::vector<runner::PatternResult>& results) {
    std::size_t failed = 0;
    for (const runner::PatternResult& result : results) {
        failed += result.failed_commands;
    }
    return failed;
}

// The files the tasks ran on, each once.
std::size_t checked_files(const config::TaskPlan& plan) {
    std::set<std::string_view> files;
    for (const config::ConfigTasks& config : plan) {
        for (const config::MatchedTask& task : config.tasks) {
            for (const fs::path& file : task.files) {
                files.insert(file.native());
            }
        }
    }
    return files.size();
}

// Staging the results takes the index's lock at the very end of a run: held by someone now, it
// would let every command run for nothing. Looked at, not taken: taking it here would fail a
// `git status` or `git add` started meanwhile elsewhere.
util::Result<void> check_index_lock(git_repository* repo) {
    auto index = git::index_path(repo);
    if (!index) {
        return {};  // staging says what is wrong with the index
    }
    fs::path lock = *index;
    lock += ".lock";
    struct stat st{};
    if (::lstat(lock.c_str(), &st) == 0) {
        return util::fail(workflow_error(WorkflowError::Lock, std::nullopt,
                                         fmt::format("Unable to create '{}': File exists", lock.string())));
    }
    return {};
}

// The paths of `selected` that `plan` hands to a command.
util::RepoPathSet command_files(const config::TaskPlan& plan, const util::RepoPathSet& selected,
                                const fs::path& work_dir) {
    std::set<std::string_view> handed;
    for (const config::ConfigTasks& config : plan) {
        for (const config::MatchedTask& task : config.tasks) {
            for (const fs::path& file : task.files) {
                handed.insert(file.native());
            }
        }
    }
    util::RepoPathSet files;
    for (const auto& path : selected) {
        if (auto relative = util::to_relative_fs_path(path); relative && handed.contains((work_dir / *relative).native())) {
            files.insert(path);
        }
    }
    return files;
}

// A row per pattern of `plan` for the table that ends a run in a log, from the runner's `results`
// (in plan order). `staged`: the files whose staged content the run changed, or null when the
// run stages nothing; a pattern's count is of its own files among them, whichever pattern changed
// them.
std::vector<report::SummaryRow> summary_rows(const config::TaskPlan& plan,
                                             const std::vector<runner::PatternResult>& results,
                                             const std::vector<util::RepoPath>* staged, const fs::path& work_dir) {
    std::set<std::string> changed;
    if (staged != nullptr) {
        for (const util::RepoPath& path : *staged) {
            if (auto relative = util::to_relative_fs_path(path)) {
                changed.insert((work_dir / *relative).native());
            }
        }
    }
    std::vector<report::SummaryRow> rows;
    for (const config::ConfigTasks& config : plan) {
        for (const config::MatchedTask& task : config.tasks) {
            if (rows.size() >= results.size()) {
                return rows;  // the run ended before it knew of every pattern
            }
            const runner::PatternResult& result = results[rows.size()];
            report::SummaryRow row;
            row.config = util::quote_path(config.config_path.string());
            row.pattern = task.pattern;
            row.files = task.files.size();
            if (staged != nullptr) {
                row.changed = static_cast<std::size_t>(std::ranges::count_if(
                    task.files, [&](const fs::path& file) { return changed.contains(file.native()); }));
            }
            row.duration = result.duration;
            row.state = result.state;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// What the step after the commands does, in the words of what the user gets back: a run that
// hid nothing only stages the fixes; one that hid unstaged edits merges the fixes into them.
std::string_view finishing_step(const RunPlan& plan, const util::RepoPathSet& untracked) {
    if (!plan.hidden_modified.empty() || !plan.hidden_deleted.empty()) {
        return "Merging fixes into your unstaged edits";
    }
    if (!untracked.empty()) {
        return "Staging fixes and bringing back untracked files";
    }
    return "Staging fixes";
}

// How many changed files a line names on a terminal, where it is cut to the screen's width: the
// first few and a count of the rest. A log names them all.
constexpr std::size_t names_on_a_terminal = 3;

// The first `shown` of `paths`, comma-separated, and how many more there are.
std::string named_files(const std::vector<util::RepoPath>& paths, std::size_t shown) {
    std::string names;
    for (std::size_t i = 0; i < paths.size() && i < shown; ++i) {
        names += names.empty() ? "" : ", ";
        names += util::quote_path(paths[i]);
    }
    if (paths.size() > shown) {
        names += fmt::format(" and {} more", paths.size() - shown);
    }
    return names;
}

}  // namespace

util::Result<void> run(const RunRequest& request, const report::Line& parent) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return report::format_duration(std::chrono::steady_clock::now() - started); };
    // The switch that hook users of other tools know; --no-verify would skip every hook. "false"
    // is taken too, in any case: someone who writes it means off, and running anyway would be a
    // surprise.
    if (const auto value = environment_value("FRONDELLE"); value && is_off_switch(*value)) {
        warn(parent, fmt::format("Skipped every task (FRONDELLE={})", *value));
        return {};
    }

    auto opened = git::open_from_current_dir();
    if (!opened) {
        return util::fail(opened.error());
    }
    git::Repository repo = std::move(*opened);
    const fs::path work_dir = git::work_dir(repo.get());
    git::use_quote_path_setting(repo.get());
    warn_about_interrupted_run(repo.get(), parent);

    const char* const files = adjective(request.selection.kind);
    const bool staged = request.selection.kind == selection::SelectionMode::Kind::Staged;
    // One run at a time changes a working tree: taken before anything is looked at, so that a
    // second run never sees the first one's hidden state as what the user staged.
    std::optional<RunLock> run_lock;
    if (staged && !request.dry_run) {
        auto locked = RunLock::acquire(git_repository_path(repo.get()));
        if (!locked) {
            return util::fail(locked.error());
        }
        run_lock.emplace(std::move(*locked));
        // Backups of earlier runs that ran to their end but could not drop them.
        drop_completed_backups(repo.get(), *run_lock);
    }
    auto selection =
        selection::select_files(repo.get(), work_dir, request.stash == StashScope::Untracked, request.selection);
    // Declared after the run lock and before the backup guard: it takes the repository and the
    // selection once the guard is done with them, and the lock goes after it as before.
    const LeaveToExit leave_to_exit(repo, selection);
    if (!selection) {
        return util::fail(selection.error());
    }
    util::checkpoint("selected");
    // A staged file whose place a directory took (or whose directory a file or link took) cannot
    // be shown to the commands: what is there is the user's and no file of ours.
    if (staged) {
        for (const auto& path : selection->deleted) {
            if (selection->paths.contains(path) && util::occupied(work_dir, path)) {
                selection->paths.erase(path);
                // A link is worth naming: what it leads to may look like the file, yet lies
                // outside the working tree.
                const util::Parents parents = util::examine_parents(work_dir, path);
                struct stat blocker {};
                const bool link = parents.kind == util::Parents::Kind::Blocked &&
                                  ::lstat((work_dir / fs::path(parents.blocker)).c_str(), &blocker) == 0 &&
                                  S_ISLNK(blocker.st_mode);
                warn(parent, fmt::format("Not checking {}: something else stands where it is staged{}", path,
                                         link ? fmt::format(" ({} is a symbolic link)", parents.blocker) : ""));
            }
        }
    }
    if (selection->paths.empty()) {
        warn(parent, fmt::format("Could not find any {} files", files));
        return {};
    }

    std::vector<fs::path> paths;
    paths.reserve(selection->paths.size());
    for (const auto& path : selection->paths) {
        auto relative = util::to_relative_fs_path(path);
        if (!relative) {
            return util::fail(relative.error());
        }
        paths.push_back(std::move(*relative));
    }
    // A pattern that matches nothing is shown where its typo can be noticed: in a dry run and,
    // at the end of a run, with --verbose.
    std::vector<config::UnmatchedPatterns> unmatched;
    const bool show_unmatched = request.dry_run || parent.display()->verbosity() == report::Verbosity::Verbose;
    auto plan = config::load_task_plan(paths, work_dir, show_unmatched ? &unmatched : nullptr);
    if (!plan) {
        return util::fail(plan.error());
    }
    if (request.dry_run) {
        // What a run would do: without the patterns it would skip.
        skip_patterns(*plan, parent);
        if (auto printed = print_outline(*plan, unmatched, work_dir, request.max_arg_length); !printed) {
            return printed;
        }
        parent.add_line("Dry run: nothing was stashed, run or staged").set_state(report::LineState::COMPLETED);
        return {};
    }
    for (const config::UnmatchedPatterns& patterns : unmatched) {
        for (const std::string& pattern : patterns.patterns) {
            warn(parent, fmt::format("{} > {} matches none of the {} files", util::quote_path(patterns.config_path.string()), pattern,
                                     files));
        }
    }
    const std::size_t skipped = skip_patterns(*plan, parent);
    if (plan->empty() && skipped > 0) {
        return {};  // every pattern that matched was skipped, as the lines above say
    }
    if (plan->empty()) {
        warn(parent, fmt::format("Could not find any {} files matching configured tasks", files));
        return {};
    }

    // From here on Ctrl-C only cancels the run, so that the working tree can be put back.
    const auto ctrl_c = util::cancel_on_signal();
    if (!ctrl_c) {
        return util::fail(ctrl_c.error());
    }

    std::optional<BackupGuard> guard;
    if (staged) {
        if (auto free = check_index_lock(repo.get()); !free) {
            return free;
        }
        auto backed_up = back_up(repo.get(), work_dir, *selection, request.stash, parent, *run_lock);
        if (!backed_up) {
            return util::fail(backed_up.error());
        }
        guard.emplace(std::move(*backed_up));
        guard->set_command_files(command_files(*plan, selection->paths, work_dir));
        // An error here leaves through the guard, which restores the working tree.
        if (auto hidden = hide_unstaged(*guard, selection->untracked); !hidden) {
            return util::fail(hidden.error());
        }
    }

    const report::Line running = parent.add_line(fmt::format("Running tasks for {} files", files));
    running.set_state(report::LineState::STARTED);
    std::vector<runner::PatternResult> results;
    // Output beyond a few MiB waits in a nameless file in the git directory: the run's temporary
    // directory when it holds the lock, else the git directory itself.
    const runner::RunOptions run_options{request.concurrent, request.continue_on_error, request.max_arg_length,
                                         &results, run_lock ? run_lock->temp_dir() : git_repository_path(repo.get())};
    auto ran = runner::run_tasks(*plan, work_dir, run_options, running, ctrl_c->get());
    if (ran) {
        running.set_state(report::LineState::COMPLETED);
    } else if (ran.error().is(runner::RunError::Cancelled)) {
        running.set_state(report::LineState::CANCELLED);
    } else {
        running.set_state(report::LineState::FAILED);
    }
    if (!ran) {
        const bool failed = ran.error().is(runner::RunError::Failed);
        if (!failed && !ran.error().is(runner::RunError::Cancelled)) {
            return util::fail(ran.error());  // shown as an error of its own, which ends the run
        }
        std::string verdict = failed ? count_of(failed_commands(results), "command failed", "commands failed")
                                     : std::string("Cancelled");
        if (guard) {
            // Revert now rather than on the way out, so that the verdict is the last line.
            const bool reverted = guard->revert() == RevertOutcome::AsTheyWere;
            verdict += reverted ? ": the commit is aborted and the files are as they were"
                                : ": the commit is aborted; recover your changes as shown above";
        }
        parent.add_line(std::move(verdict)).set_state(failed ? report::LineState::FAILED : report::LineState::CANCELLED);
        parent.display()->print_summary(summary_rows(*plan, results, nullptr, work_dir));
        return util::fail(ran.error());
    }
    const std::size_t checked = checked_files(*plan);
    if (!staged) {
        parent.add_line(fmt::format("{} in {}", count_of(checked, "file checked", "files checked"), elapsed()))
            .set_state(report::LineState::COMPLETED);
        parent.display()->print_summary(summary_rows(*plan, results, nullptr, work_dir));
        return {};
    }

    const report::Line restoring = parent.add_line(std::string(finishing_step(guard->plan(), selection->untracked)));
    restoring.set_state(report::LineState::STARTED);
    // Rewording with `git commit --amend` leaves the tree as HEAD has it, and is no empty commit.
    const bool allow_empty = request.allow_empty || started_by_commit_amend([&](std::string_view name) {
                                 const auto config = git::config_snapshot(repo.get());
                                 if (!config) {
                                     return std::optional<std::string>();
                                 }
                                 return git::config_string(config->get(), "alias." + std::string(name));
                             });
    auto staged_files = apply_results(*guard, restoring, allow_empty ? EmptyIndex::Allow : EmptyIndex::Refuse);
    // An error before the restore began leaves through the guard, which reverts the working tree.
    if (auto finished = finish(*guard, restoring, util::outcome_of(staged_files)); !finished) {
        return util::fail(finished.error());
    }
    const std::size_t changed = staged_files->size();
    // Named, not only counted: nothing enters the commit unseen.
    if (changed > 0) {
        const bool live = parent.display()->mode() == report::DisplayMode::Live;
        parent.add_line(fmt::format("Staged the commands' changes to {}",
                                    named_files(*staged_files, live ? names_on_a_terminal : changed)))
            .set_state(report::LineState::COMPLETED);
    }
    parent
        .add_line(fmt::format("{}, {}, in {}", count_of(checked, "file checked", "files checked"),
                              changed == 0 ? std::string("none changed") : fmt::format("{} changed and staged", changed),
                              elapsed()))
        .set_state(report::LineState::COMPLETED);
    parent.display()->print_summary(summary_rows(*plan, results, &*staged_files, work_dir));
    return {};
}

}  // namespace workflow
