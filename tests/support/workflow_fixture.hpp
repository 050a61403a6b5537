#pragma once

#include "git/owners.hpp"
#include "git/repository.hpp"
#include "git/stash.hpp"
#include "report/display.hpp"
#include "selection/file_selection.hpp"
#include "support/temp_repo.hpp"
#include "workflow/apply.hpp"
#include "workflow/backup.hpp"
#include "workflow/run_lock.hpp"
#include "workflow/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace workflow_test {

// Everything a test sees of the repository as a user would: the index as `git ls-files -s` lists
// it and every file of the working tree with its type, executable bit and bytes.
std::string snapshot(const test_support::TempRepo& repo);

// Only the working tree part of snapshot().
std::string worktree_snapshot(const test_support::TempRepo& repo);

// `git stash list` as lines.
std::vector<std::string> stash_list(const test_support::TempRepo& repo);

// A repository opened the way a run opens it, a plain display writing to a file, and the
// selection of the staged mode.
class Session {
public:
    explicit Session(const test_support::TempRepo& repo, workflow::StashScope scope = workflow::StashScope::Partial);
    // The same with `selection` given instead of made: for indexes the selection cannot read yet.
    Session(const test_support::TempRepo& repo, workflow::StashScope scope, selection::FileSelection selection);
    ~Session();

    git_repository* repo() const { return m_repo.get(); }
    const std::filesystem::path& work_dir() const { return m_work_dir; }
    const selection::FileSelection& selection() const { return m_selection; }
    workflow::StashScope scope() const { return m_scope; }
    report::Line root() const { return m_display->root(); }

    util::Result<workflow::BackupGuard> back_up() const;

    // The first line below the root whose message starts with `prefix`, searched depth first.
    std::optional<report::Line> find_line(std::string_view prefix) const;
    // Closes the display and returns everything it wrote.
    std::string close_display();

private:
    void open(const test_support::TempRepo& repo);
    void start(const test_support::TempRepo& repo);

    git::Repository m_repo;
    std::filesystem::path m_work_dir;
    selection::FileSelection m_selection;
    workflow::StashScope m_scope;
    std::shared_ptr<report::Display> m_display;
    std::filesystem::path m_output;
    int m_fd = -1;
    std::optional<workflow::RunLock> m_run_lock;
};

// One default-mode run around `task`: back up, hide, run the task, then apply and finish when it
// "succeeded", or let the guard revert when it failed. Returns the run's result.
util::Result<void> run_default(Session& session, const std::function<bool()>& task);

}  // namespace workflow_test
