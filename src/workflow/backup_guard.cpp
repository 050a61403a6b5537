#include "workflow/backup_guard.hpp"

#include "git/stash.hpp"
#include "util/checkpoint.hpp"
#include "workflow/completed_runs.hpp"
#include "workflow/backup.hpp"
#include "workflow/restore.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <exception>

namespace workflow {

BackupGuard::BackupGuard(Backup backup, RunPlan plan, report::Line parent, const RunLock& run_lock)
    : m_state(std::make_unique<State>(std::move(backup), std::move(plan), std::move(parent), run_lock)) {}

BackupGuard& BackupGuard::operator=(BackupGuard&& other) noexcept {
    if (this != &other) {
        revert();
        m_state = std::move(other.m_state);
    }
    return *this;
}

BackupGuard::~BackupGuard() {
    revert();
}

void BackupGuard::begin_restore() {
    m_state->progress = Progress::RestoreBegun;
}

util::Result<RestoreOutcome> BackupGuard::restore(RestoreForm form,
                                                  const std::map<util::RepoPath, WorktreeTarget>& replacements) {
    begin_restore();
    return restore_from_backup(*this, form, replacements);
}

RevertOutcome BackupGuard::revert() {
    if (!m_state || m_state->progress != Progress::Armed) {
        return RevertOutcome::AsTheyWere;
    }
    RevertOutcome outcome = RevertOutcome::LeftForRecovery;
    // Called from the destructor, which must not throw; whatever goes wrong here has already
    // been shown on the line, and the stash entry stays for recovery.
    try {
        report::Line line = m_state->parent.add_line("Reverting to stashed state");
        line.set_state(report::LineState::STARTED);
        // An exception from deep inside (out of memory, say) still ends as a failed revert that
        // names the stash entry, not as a line left running.
        util::Result<void> reverted = [&]() -> util::Result<void> {
            try {
                util::checkpoint("reverting");
                return settle(m_state->backup.repository, line, restore(RestoreForm::AfterFailure));
            } catch (const std::exception& error) {
                begin_restore();
                return util::fail(util::Error(error.what()));
            }
        }();
        if (finish(*this, line, std::move(reverted))) {
            outcome = RevertOutcome::AsTheyWere;
        }
    } catch (...) {
    }
    dismiss();  // tried once, whatever happened
    return outcome;
}

void BackupGuard::dismiss() {
    if (m_state && m_state->progress == Progress::Armed) {
        m_state->progress = Progress::Dismissed;
    }
}

util::Result<void> drop_backup(const BackupGuard& guard) {
    const Backup& backup = guard.backup();
    if (!backup.entry) {
        return {};
    }
    return drop_stash_entry(backup.repository, *backup.entry, guard.run_lock());
}

util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome) {
    const Backup& backup = guard.backup();
    auto abbreviated = [&] { return git::stash_id_text(backup.repository, *backup.entry); };
    if (outcome) {
        if (backup.entry) {
            guard.writer().sync_written();
            // Done with the entry: from here on it is no backup of an interrupted run, whether the
            // drop fails or the process dies in the middle of it.
            const std::filesystem::path git_dir = git_repository_path(backup.repository);
            const bool marked = mark_completed(git_dir, *backup.entry).has_value();
            if (auto dropped = drop_backup(guard); dropped) {
                if (marked) {
                    unmark_completed(git_dir, *backup.entry);
                }
            } else {
                report::Line warning = line.add_line("Could not drop backup stash");
                warning.append_output(fmt::format("{}\n\nFind {} in `git stash list` and drop that entry.\n",
                                                  dropped.error().to_string(), abbreviated()));
                warning.set_state(report::LineState::WARN);
            }
        }
        line.set_state(report::LineState::COMPLETED);
        return {};
    }
    if (guard.restore_begun()) {
        line.append_output(fmt::format("Error: {}\n", outcome.error().to_string()));
        if (backup.entry) {
            line.append_output(
                fmt::format("\nYour changes are safe; recover them with `frondelle recover {}`\n", abbreviated()));
        }
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    line.set_state(report::LineState::FAILED);
    return outcome;
}

}  // namespace workflow
