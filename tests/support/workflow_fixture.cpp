/*
 * Helpers for workflow tests: text snapshots of the index and working tree, the stash list as
 * lines, and Session. Session opens the repository, then builds or takes a selection, then points
 * a verbose non-terminal display at a file and takes the run lock, in that order because each step
 * uses the previous one's state. run_default chains back_up, hide_unstaged, the task,
 * apply_results and finish on one guard.
 */
#include "support/workflow_fixture.hpp"

#include "git/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace workflow_test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat is used so that a link is recorded with its target and never descended into. Only the
// top-level .git is skipped, since a nested one has a longer relative path. Example entry:
// "bin/run (x) = [echo]".
void collect(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto rel = entry.path().lexically_relative(root).generic_string();  // never through a link
        if (rel == ".git") {
            continue;
        }
        struct stat st{};
        ::lstat(entry.path().c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            out.push_back(rel + " -> " + fs::read_symlink(entry.path()).string());
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back(rel + "/");
            collect(root, entry.path(), out);
        } else {
            out.push_back(rel + ((st.st_mode & S_IXUSR) != 0 ? " (x)" : "") + " = [" + read_bytes(entry.path()) + "]");
        }
    }
}

}  // namespace

std::string worktree_snapshot(const test_support::TempRepo& repo) {
    std::vector<std::string> entries;
    collect(repo.root(), repo.root(), entries);
    // Sorting makes the text independent of directory iteration order.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& e : entries) {
        text += e + "\n";
    }
    return text;
}

std::string snapshot(const test_support::TempRepo& repo) {
    return "index:\n" + repo.git({"ls-files", "-s"}) +
           "worktree:\n" + worktree_snapshot(repo);
}

std::vector<std::string> stash_list(const test_support::TempRepo& repo) {
    std::vector<std::string> lines;
    std::istringstream in(repo.git({"stash", "list"}));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Session::Session(const test_support::TempRepo& repo, workflow::StashScope scope) : m_scope(scope) {
    open(repo);
    // The selection is built only after open has set m_repo and m_work_dir. Untracked files are
    // included only for StashScope::Untracked.
    auto selection =
        selection::select_files(m_repo.get(), m_work_dir, scope == workflow::StashScope::Untracked, selection::SelectionMode{},
                             m_work_dir);
    if (!selection) {
        ADD_FAILURE() << selection.error().to_string();
        throw std::runtime_error("selection failed");
    }
    m_selection = std::move(*selection);
    start(repo);
}

Session::Session(const test_support::TempRepo& repo, workflow::StashScope scope, selection::FileSelection selection)
    : m_scope(scope) {
    open(repo);
    m_selection = std::move(selection);
    start(repo);
}

void Session::open(const test_support::TempRepo& repo) {
    auto opened = git::discover(repo.root());
    // Both the call's result and the value it holds must be present.
    if (!opened || !*opened) {
        ADD_FAILURE() << "cannot open the test repository";
        throw std::runtime_error("cannot open repository");
    }
    m_repo = std::move(**opened);
    m_work_dir = git::work_dir(m_repo.get());
}

void Session::start(const test_support::TempRepo& repo) {
    // The file sits in the root's parent, outside the working tree, so it never shows up in
    // snapshots. O_TRUNC clears what an earlier Session wrote.
    m_output = repo.root().parent_path() / "display.txt";
    m_fd = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    report::DisplayOptions options;
    options.fd = m_fd;
    options.is_terminal = false;
    // Every variable reads as unset, so the test environment cannot change the display.
    options.getenv = [](std::string_view) { return std::optional<std::string>(); };
    m_display = report::Display::create(report::Verbosity::Verbose, std::move(options));
    // The lock is held for the Session's lifetime and released when the members are destroyed,
    // after the display is closed.
    auto lock = workflow::RunLock::acquire(git_repository_path(m_repo.get()));
    if (!lock) {
        ADD_FAILURE() << lock.error().to_string();
        throw std::runtime_error("run lock failed");
    }
    m_run_lock.emplace(std::move(*lock));
}

Session::~Session() {
    close_display();
}

util::Result<workflow::BackupGuard> Session::back_up() const {
    return workflow::back_up(m_repo.get(), m_work_dir, m_selection, m_scope, root(), *m_run_lock);
}

namespace {
// Pre-order: each child is tested before its own descendants, then the next child.
std::optional<report::Line> find_below(const report::Line& line, std::string_view prefix) {
    for (const auto& child : line.children()) {
        if (child.message().starts_with(prefix)) {
            return child;
        }
        if (auto found = find_below(child, prefix)) {
            return found;
        }
    }
    return std::nullopt;
}
}  // namespace

std::optional<report::Line> Session::find_line(std::string_view prefix) const {
    return find_below(root(), prefix);
}

std::string Session::close_display() {
    // m_fd set to -1 makes later calls only reread the file.
    if (m_fd >= 0) {
        m_display->close();
        ::close(m_fd);
        m_fd = -1;
    }
    return read_bytes(m_output);
}

util::Result<void> run_default(Session& session, const std::function<bool()>& task) {
    auto guard = session.back_up();
    if (!guard) {
        return util::fail(guard.error());
    }
    if (auto hidden = workflow::hide_unstaged(*guard, session.selection().untracked); !hidden) {
        return hidden;  // the guard reverts on the way out
    }
    if (!task()) {
        return util::fail(util::Error("task failed"));
    }
    // The line is started before apply_results writes below it, and finish receives the apply
    // outcome.
    report::Line line = session.root().add_line("Restoring working tree");
    line.set_state(report::LineState::STARTED);
    auto staged = workflow::apply_results(*guard, line);
    return workflow::finish(*guard, line, util::outcome_of(staged));
}

}  // namespace workflow_test
