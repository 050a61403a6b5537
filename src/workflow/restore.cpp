#include "workflow/restore.hpp"

#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/index_update.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/hidden_edits.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace workflow {
namespace {

namespace fs = std::filesystem;

// Whether the file at `path`, hidden from the commands with its staged content `staged` while the
// user's version was saved in `record`, now holds any of that hidden work: something other than
// the commands (an editor saving its buffer) wrote it, and it is no output of theirs. Compared in
// working-tree form, as the file is.
util::Result<bool> holds_hidden_work(git_repository* repo, const git::Conversions& conversions,
                                     const fs::path& work_dir, const BackupRecord& record, const util::RepoPath& path,
                                     const git_oid& staged) {
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repo, &record.work_tree); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    const git::Tree work_tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, work_tree.get(), path.c_str()) != 0) {
        return false;
    }
    const git::TreeEntry saved(raw_entry);
    auto present = util::read_file(work_dir / fs::path(path));
    if (!present) {
        return false;  // nothing there (or no file) holds anything
    }
    auto shown = git::blob_to_worktree(repo, staged, path, conversions);
    if (!shown) {
        return util::fail(shown.error());
    }
    const auto exact = record.exact_content.find(path);
    auto hidden = exact != record.exact_content.end() ? git::blob_bytes(repo, exact->second)
                                                       : git::blob_to_worktree(repo, *git_tree_entry_id(saved.get()),
                                                                               path, conversions);
    if (!hidden) {
        return util::fail(hidden.error());
    }
    return holds_hidden_changes(*shown, *hidden, *present);
}

// The files whose content, after a failed run, is the commands' own output: those handed to them,
// except a hidden one that holds some of the work hidden from them, which is someone else's. When
// that cannot be told, the file is not counted as theirs, and what it holds is kept.
util::RepoPathSet commands_output(const BackupGuard& guard, const git::Conversions& conversions,
                                  const std::optional<BackupRecord>& record) {
    const RunPlan& plan = guard.plan();
    util::RepoPathSet files;
    for (const auto& path : plan.command_files) {
        if (!record || !plan.hidden_modified.contains(path)) {
            files.insert(path);
            continue;
        }
        const auto found = plan.index->find(path);
        if (!found) {
            continue;
        }
        auto holds = holds_hidden_work(guard.backup().repository, conversions, guard.backup().work_dir, *record,
                                       path, (*plan.index)[*found].id);
        if (holds && !*holds) {
            files.insert(path);
        }
    }
    return files;
}

}  // namespace

util::Result<RestoreOutcome> restore_from_backup(const BackupGuard& guard, RestoreForm form,
                                                 const std::map<util::RepoPath, WorktreeTarget>& replacements) {
    const Backup& backup = guard.backup();
    const RunPlan& plan = guard.plan();
    git_repository* repo = backup.repository;
    std::optional<BackupRecord> record;
    if (backup.entry) {
        auto read = read_record(repo, *backup.entry);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, read.error()));
        }
        record = std::move(*read);
    }
    if (form == RestoreForm::AfterFailure) {
        if (record) {
            return restore_record(repo, guard.writer(), *record, guard.run_lock(),
                                  commands_output(guard, plan.conversions, record));
        }
        // Nothing was backed up, so nothing was hidden: only what the commands changed goes back.
        std::vector<WorktreeTarget> targets;
        for (const auto& path : backup.deleted) {
            WorktreeTarget absent;
            absent.path = path;
            targets.push_back(std::move(absent));
        }
        auto index = git::read_index(repo);
        if (!index) {
            return util::fail(workflow_error(WorkflowError::IndexRead, index.error()));
        }
        auto conversions = git::Conversions::decide(repo, *index, backup.work_dir);
        if (!conversions) {
            return util::fail(workflow_error(WorkflowError::FilterPipeline, conversions.error()));
        }
        auto reset = reset_targets(repo, *conversions, *index, backup.deleted, backup.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
        SafeContents safe(repo);
        safe.add_index(std::make_shared<const git::IndexFile>(std::move(*index)));
        for (const auto& path : commands_output(guard, *conversions, record)) {
            safe.add_any(path);
        }
        auto put = put_back(repo, *conversions, guard.writer(), &safe, std::move(targets));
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
            const bool hidden = plan.hidden_modified.contains(target.path) ||
                                plan.hidden_deleted.contains(target.path) || backup.untracked.contains(target.path);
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
    // What was just staged exists in the index: writing the unstaged content over it loses
    // nothing. The index staging wrote (read here only when it handed none over), for that and
    // for the files to bring back to it.
    std::shared_ptr<const git::IndexFile> index = guard.staged_index();
    if (!index) {
        auto read = git::read_index(repo);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::IndexRead, read.error()));
        }
        index = std::make_shared<const git::IndexFile>(std::move(*read));
    }
    auto conversions = git::Conversions::decide(repo, *index, backup.work_dir);
    if (!conversions) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, conversions.error()));
    }
    if (plan.beyond_partial) {
        util::RepoPathSet exclude = backup.modified;
        exclude.insert(backup.deleted.begin(), backup.deleted.end());
        exclude.insert(backup.untracked.begin(), backup.untracked.end());
        auto reset = reset_targets(repo, *conversions, *index, exclude, backup.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
    }
    safe->add_index(std::move(index));
    util::checkpoint("restoring");
    make_recorded_directories(backup.work_dir, backup.permissions);
    auto put = put_back(repo, *conversions, guard.writer(), &*safe, std::move(targets));
    if (!put) {
        return util::fail(put.error());
    }
    return RestoreOutcome{std::move(put->skipped), put->saved};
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

}  // namespace workflow
