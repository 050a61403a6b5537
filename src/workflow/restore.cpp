#include "workflow/restore.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/stash.hpp"
#include "util/checkpoint.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace workflow {

util::Result<RestoreOutcome> restore_from_backup(BackupState& state, RestoreForm form,
                                                 const std::map<util::RepoPath, WorktreeTarget>& replacements,
                                                 const util::RepoPathSet& unmerged) {
    state.finished = true;
    git_repository* repo = state.repository;
    std::optional<BackupRecord> record;
    if (state.backup) {
        auto read = read_record(repo, *state.backup);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, read.error()));
        }
        record = std::move(*read);
    }
    if (form == RestoreForm::AfterFailure) {
        if (record) {
            return restore_record(repo, state.writer, *record, *state.run_lock);
        }
        // Nothing was backed up, so nothing was hidden: only what the commands changed goes back.
        std::vector<WorktreeTarget> targets;
        for (const auto& path : state.deleted) {
            WorktreeTarget absent;
            absent.path = path;
            targets.push_back(std::move(absent));
        }
        auto reset = reset_targets(repo, state.deleted, state.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
        git_index* raw_index = nullptr;
        if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
            return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
        }
        git::Index index(raw_index);
        SafeContents safe(repo);
        safe.add_index(index.get());
        auto put = put_back(repo, state.writer, &safe, std::move(targets));
        if (!put) {
            return util::fail(put.error());
        }
        return RestoreOutcome{std::move(put->skipped), put->saved};
    }

    std::vector<WorktreeTarget> targets;
    std::optional<SafeContents> safe;
    if (record) {
        auto all = record_targets(repo, *record);
        if (!all) {
            return util::fail(all.error());
        }
        for (auto& target : *all) {
            const bool hidden = state.hidden_modified.contains(target.path) ||
                                state.hidden_deleted.contains(target.path) || state.untracked.contains(target.path);
            if (!hidden) {
                continue;
            }
            if (const auto replacement = replacements.find(target.path); replacement != replacements.end()) {
                targets.push_back(replacement->second);
            } else {
                targets.push_back(std::move(target));
            }
        }
        auto contents = record_safe_contents(repo, *record);
        if (!contents) {
            return util::fail(contents.error());
        }
        safe.emplace(std::move(*contents));
    } else {
        safe.emplace(repo);
    }
    if (state.beyond_partial) {
        util::RepoPathSet exclude = state.modified;
        exclude.insert(state.deleted.begin(), state.deleted.end());
        exclude.insert(state.untracked.begin(), state.untracked.end());
        auto reset = reset_targets(repo, exclude, state.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
    }
    // What was just staged exists in the index: writing the unstaged content over it loses
    // nothing.
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    git::Index index(raw_index);
    if (const int rc = git_index_read(index.get(), 0); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    safe->add_index(index.get());
    for (const auto& path : unmerged) {
        safe->distrust_index(path);
    }
    util::checkpoint("restoring");
    auto put = put_back(repo, state.writer, &*safe, std::move(targets));
    if (!put) {
        return util::fail(put.error());
    }
    return RestoreOutcome{std::move(put->skipped), put->saved};
}

util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome) {
    BackupState& state = guard.state();
    auto abbreviated = [&] { return git::stash_id_text(state.repository, *state.backup); };
    if (outcome) {
        if (state.backup) {
            sync_worktree(state.work_dir);
            if (auto dropped = drop_backup(guard); !dropped) {
                report::Line warning = line.add_line("Could not drop backup stash");
                warning.append_output(fmt::format("{}\n\nFind {} in `git stash list` and drop that entry.\n",
                                                  dropped.error().to_string(), abbreviated()));
                warning.set_state(report::LineState::WARN);
            }
        }
        line.set_state(report::LineState::COMPLETED);
        return {};
    }
    if (state.finished) {
        line.append_output(fmt::format("Error: {}\n", outcome.error().to_string()));
        if (state.backup) {
            line.append_output(
                fmt::format("\nYour changes are safe; recover them with `frondelle recover {}`\n", abbreviated()));
        }
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    line.set_state(report::LineState::FAILED);
    return outcome;
}

util::Result<void> settle(git_repository* repo, const report::Line& line, util::Result<RestoreOutcome> outcome) {
    if (!outcome) {
        return util::fail(outcome.error());
    }
    show_restore_outcome(repo, line, *outcome);
    if (!outcome->skipped.empty()) {
        return util::fail(util::Error(fmt::format("could not restore {} path{}", outcome->skipped.size(),
                                                  outcome->skipped.size() == 1 ? "" : "s")));
    }
    return {};
}

BackupGuard& BackupGuard::operator=(BackupGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

BackupGuard::~BackupGuard() {
    release();
}

void BackupGuard::release() {
    if (!m_state) {
        return;
    }
    // A destructor must not throw; whatever goes wrong here has already been shown on the line,
    // and the stash entry stays for recovery by hand.
    try {
        if (!m_state->finished) {
            report::Line line = m_state->parent_line.add_line("Reverting to stashed state");
            line.set_state(report::LineState::STARTED);
            // An exception from deep inside (out of memory, say) still ends as a failed revert
            // that names the stash entry, not as a line left running.
            util::Result<void> outcome = [&]() -> util::Result<void> {
                try {
                    util::checkpoint("reverting");
                    return settle(m_state->repository, line,
                                  restore_from_backup(*m_state, RestoreForm::AfterFailure));
                } catch (const std::exception& error) {
                    m_state->finished = true;
                    return util::fail(util::Error(error.what()));
                }
            }();
            (void)finish(*this, line, std::move(outcome));
        }
    } catch (...) {
    }
    m_state.reset();
}

}  // namespace workflow
