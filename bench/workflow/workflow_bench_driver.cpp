// Times the protecting steps of one default-mode run in the repository of the current directory:
// back_up + hide_unstaged + apply_results + finish (the tasks themselves do nothing). The file
// selection is timed separately, since it is not part of the protection.
#include "git/library.hpp"
#include "git/repository.hpp"
#include "report/display.hpp"
#include "selection/file_selection.hpp"
#include "workflow/apply.hpp"
#include "workflow/backup.hpp"
#include "workflow/restore.hpp"
#include "workflow/run_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each protecting step is timed from one start point, and each step's time is what has elapsed
// minus the steps before it.
int run() {
    auto opened = git::discover(std::filesystem::current_path());
    // Both a failed discovery and one that finds no repository count as not being in one.
    if (!opened || !*opened) {
        std::fprintf(stderr, "not in a repository\n");
        return 1;
    }
    git::Repository repo = std::move(**opened);
    const auto work_dir = git::work_dir(repo.get());
    // The display writes to /dev/null, so reporting still costs what it would while printing
    // nothing; O_CLOEXEC keeps the descriptor out of any program started with exec.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    report::DisplayOptions options;
    options.fd = null_fd;
    options.is_terminal = false;
    auto display = report::Display::create(report::Verbosity::Normal, std::move(options));

    auto run_lock = workflow::RunLock::acquire(git_repository_path(repo.get()));
    if (!run_lock) {
        std::fprintf(stderr, "%s\n", run_lock.error().to_string().c_str());
        return 1;
    }

    const auto select_start = std::chrono::steady_clock::now();
    // A default SelectionMode selects files as a default-mode run does; this span is timed apart
    // from the protection.
    auto selection = selection::select_files(repo.get(), work_dir, false, selection::SelectionMode{});
    if (!selection) {
        std::fprintf(stderr, "%s\n", selection.error().to_string().c_str());
        return 1;
    }
    const double select_time = seconds_since(select_start);

    // For example, if back_up ends at 0.2 s and hide_unstaged at 0.5 s, hide_time is 0.3 s.
    const auto start = std::chrono::steady_clock::now();
    auto guard =
        workflow::back_up(repo.get(), work_dir, *selection, workflow::StashScope::Partial, display->root(), *run_lock);
    if (!guard) {
        std::fprintf(stderr, "%s\n", guard.error().to_string().c_str());
        return 1;
    }
    const double backup_time = seconds_since(start);
    if (auto hidden = workflow::hide_unstaged(*guard, selection->untracked); !hidden) {
        std::fprintf(stderr, "%s\n", hidden.error().to_string().c_str());
        return 1;
    }
    const double hide_time = seconds_since(start) - backup_time;
    report::Line line = display->root().add_line("Restoring working tree");
    // The outcome of apply_results is not checked here; finish receives it through outcome_of.
    auto staged = workflow::apply_results(*guard, line);
    const double apply_time = seconds_since(start) - backup_time - hide_time;
    auto finished = workflow::finish(*guard, line, util::outcome_of(staged));
    const double total = seconds_since(start);
    // revert runs after total is taken, so it is not counted.
    guard->revert();
    display->close();
    ::close(null_fd);
    // A failed finish is reported only after the guard is reverted, the display closed and the
    // descriptor closed, so those happen on either path.
    if (!finished) {
        std::fprintf(stderr, "%s\n", finished.error().to_string().c_str());
        return 1;
    }
    // The finish time is total minus the other three steps.
    std::printf("select %.3f s | back_up %.3f s, hide %.3f s, apply %.3f s, finish %.3f s | protect total %.3f s "
                "(%zu paths, %zu modified)\n",
                select_time, backup_time, hide_time, apply_time, total - backup_time - hide_time - apply_time, total,
                selection->paths.size(), selection->modified.size());
    return 0;
}

}  // namespace

int main() {
    // The library object lives in main's scope, so it stays started for the whole of run.
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }
    return run();
}
