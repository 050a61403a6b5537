#include "workflow/run.hpp"

#include "config/load.hpp"
#include "git/repository.hpp"
#include "runner/ctrl_c.hpp"
#include "runner/run_error.hpp"
#include "runner/run_tasks.hpp"
#include "status/file_selection.hpp"
#include "workflow/apply.hpp"
#include "workflow/backup.hpp"
#include "workflow/restore.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace workflow {
namespace {

namespace fs = std::filesystem;

struct Mode {
    status::SelectionMode selection;
    const char* adjective;
};

// The first source option given decides; the command line lets at most one through.
Mode mode_of(const cli::Opts& opts) {
    using Kind = status::SelectionMode::Kind;
    if (opts.diff) {
        return {{Kind::Diff, *opts.diff, {}}, "changed"};
    }
    if (opts.unstaged) {
        return {{Kind::Unstaged, {}, {}}, "unstaged"};
    }
    if (!opts.files.empty()) {
        return {{Kind::Files, {}, opts.files}, "given"};
    }
    if (opts.all) {
        return {{Kind::All, {}, {}}, "working tree"};
    }
    return {{Kind::Staged, {}, {}}, "staged"};
}

void warn(const report::Line& parent, std::string message) {
    parent.add_line(std::move(message)).set_state(report::LineState::WARN);
}

}  // namespace

util::Result<void> run(const cli::Opts& opts, const report::Line& parent) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
        return util::fail(util::Error(ec.message()));
    }

    auto discovered = git::discover(cwd);
    if (!discovered) {
        return util::fail(discovered.error());
    }
    if (!discovered->has_value()) {
        // The library's own words for an unsuccessful search.
        return util::fail(util::Error(fmt::format("could not find repository at '{}'", cwd.string())));
    }
    const git::Repository repo = std::move(**discovered);
    if (git_repository_is_bare(repo.get())) {
        return util::fail(util::Error("bare repository"));
    }
    const fs::path work_dir = git::work_dir(repo.get());

    const Mode mode = mode_of(opts);
    const bool staged = mode.selection.kind == status::SelectionMode::Kind::Staged;
    auto selection =
        status::select_files(repo.get(), work_dir, opts.stash == cli::StashScope::Untracked, mode.selection);
    if (!selection) {
        return util::fail(selection.error());
    }
    if (selection->paths.empty()) {
        warn(parent, fmt::format("Could not find any {} files", mode.adjective));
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
    auto plan = config::load_task_plan(paths, work_dir);
    if (!plan) {
        return util::fail(plan.error());
    }
    if (plan->empty()) {
        warn(parent, fmt::format("Could not find any {} files matching configured tasks", mode.adjective));
        return {};
    }

    // From here on Ctrl-C only cancels the run, so that the working tree can be put back.
    auto ctrl_c = runner::CtrlC::install();
    if (!ctrl_c) {
        return util::fail(ctrl_c.error());
    }

    std::optional<BackupGuard> guard;
    if (staged) {
        auto backed_up = back_up(repo.get(), work_dir, *selection, opts.stash, parent);
        if (!backed_up) {
            return util::fail(backed_up.error());
        }
        guard.emplace(std::move(*backed_up));
        // An error here leaves through the guard, which restores the working tree.
        if (auto hidden = hide_unstaged(guard->state(), selection->untracked); !hidden) {
            return util::fail(hidden.error());
        }
    }

    const report::Line running = parent.add_line(fmt::format("Running tasks for {} files", mode.adjective));
    running.set_state(report::LineState::STARTED);
    const runner::RunOptions run_options{opts.concurrent, opts.continue_on_error, opts.max_arg_length};
    auto ran = runner::run_tasks(*plan, work_dir, run_options, running, (*ctrl_c)->token());
    if (ran) {
        running.set_state(report::LineState::COMPLETED);
    } else if (ran.error().is(runner::RunError::Cancelled)) {
        running.set_state(report::LineState::CANCELLED);
    } else {
        running.set_state(report::LineState::FAILED);
    }
    if (!ran) {
        // In the default mode the guard reverts the working tree on the way out.
        return util::fail(ran.error());
    }
    if (!staged) {
        return {};
    }

    const report::Line restoring = parent.add_line("Restoring working tree");
    restoring.set_state(report::LineState::STARTED);
    auto applied = apply_results(guard->state(), restoring);
    auto finished = finish(*guard, restoring, std::move(applied));
    if (!finished) {
        return util::fail(finished.error());
    }
    guard->release();
    return {};
}

}  // namespace workflow
