#include "workflow/apply.hpp"

#include "git/config_value.hpp"
#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/merge_file.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "git/stat_data.hpp"
#include "sys/files.hpp"
#include "util/checkpoint.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/hidden_edits.hpp"
#include "git/index_update.hpp"
#include "util/directory_stack.hpp"
#include "util/io.hpp"
#include "util/shell_quote.hpp"
#include "util/shown.hpp"
#include "workflow/put_back.hpp"
#include "workflow/restore.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace workflow {
namespace {

constexpr std::int64_t default_big_file_threshold = 512LL * 1024 * 1024;

struct MergeCandidate {
    util::RepoPath path;
    git_oid base{};
    git_oid theirs{};
};

struct Warnings {
    std::size_t count = 0;
    std::string text;
    std::string command;  // runs the commands again on these files, as they are now
    void add(const util::RepoPath& path, std::string_view reason) {
        ++count;
        text += fmt::format("{}: {}\n", util::quote_path(path), reason);
        // A name the shell could take for an option is written as a path; one that git would
        // quote (other than ASCII, or holding control characters) is quoted so that a shell
        // reads it back byte for byte and the terminal is shown no control character.
        const bool git_quotes = util::quote_path(path) != std::string_view(path);
        const std::string word = path.front() == '-' ? "./" + std::string(path) : std::string(path);
        command += ' ';
        command += git_quotes ? util::shell_quote_shown(word) : util::shell_quote(word, util::Quoting::WhenNeeded);
    }
    // The list, and what to do about it: the commit gets the fixes, the working tree keeps the
    // edits without them, and `git add` of such a file as it stands would take the fix back out.
    std::string report() const {
        const bool one = count == 1;
        return fmt::format("{}The {} staged; your unstaged edits were kept as they were, without {}.\n"
                           "Staging {} as {} would undo the {}. To fix your edits too, run\n"
                           "at the top of the working tree:\n"
                           "  frondelle --files{}\n",
                           text, one ? "fix is" : "fixes are", one ? "it" : "them", one ? "this file" : "these files",
                           one ? "it is" : "they are", one ? "fix" : "fixes", command);
    }
};

// Lock, read, edit, write, rename: the index lock is held for the whole update, so no other git
// process can slip a change in between our read and our write. Returns the merge candidates.
// What staging the results did: how many linted files had changes staged, and which of those
// carry unstaged edits the changes may be merged into.
struct Staged {
    std::vector<util::RepoPath> files;
    std::vector<MergeCandidate> fixes;  // every file staged with new content: before and after
    std::vector<MergeCandidate> candidates;
    std::shared_ptr<const git::IndexFile> index;  // as the file holds it now
};

// The paths, comma-separated, as a message names them.
std::string path_list(const std::vector<util::RepoPath>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += text.empty() ? "" : ", ";
        text += util::quote_path(path);
    }
    return text;
}

// Whether the file at `path`, hidden from the commands with its staged content `staged` and now
// holding `result`, holds any of the unstaged changes the backup `record` (read here when it is
// still empty) saved for it.
util::Result<bool> holds_hidden_work(const BackupGuard& guard, std::optional<BackupRecord>& record,
                                     const util::RepoPath& path, const git_oid& staged, const git_oid& result) {
    const Backup& backup = guard.backup();
    if (!backup.entry) {
        return false;
    }
    git_repository* repo = backup.repository;
    if (!record) {
        auto read = read_record(repo, *backup.entry);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, read.error()));
        }
        record = std::move(*read);
    }
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repo, &record->work_tree); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    const git::Tree work_tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, work_tree.get(), path.c_str()) != 0) {
        return false;  // nothing of it was saved: nothing of it was hidden
    }
    const git::TreeEntry saved(raw_entry);
    const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(saved.get()));
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
        return false;
    }
    auto staged_bytes = git::blob_bytes(repo, staged);
    auto unstaged_bytes = git::blob_bytes(repo, *git_tree_entry_id(saved.get()));
    auto result_bytes = git::blob_bytes(repo, result);
    for (auto* bytes : {&staged_bytes, &unstaged_bytes, &result_bytes}) {
        if (!*bytes) {
            return util::fail(workflow_path_error(WorkflowError::FileRead, path, bytes->error()));
        }
    }
    auto holds = holds_hidden_changes(*staged_bytes, *unstaged_bytes, *result_bytes);
    if (!holds) {
        return util::fail(workflow_path_error(WorkflowError::FileRead, path, holds.error()));
    }
    return *holds;
}

util::Result<Staged> stage_results(const BackupGuard& guard, EmptyIndex empty) {
    util::checkpoint("staging");
    const Backup& backup = guard.backup();
    const RunPlan& plan = guard.plan();
    git_repository* repo = backup.repository;
    const RunLock& run_lock = guard.run_lock();
    // Hiding is over, and nothing reads the backup's index object again: staging may edit it.
    auto update = git::IndexUpdate::begin(
        repo, [&](const std::filesystem::path& lock_file) { run_lock.journal_lock_file(lock_file); }, plan.index);
    if (!update) {
        return util::fail(index_update_error(update.error()));
    }
    util::checkpoint("index-locked");
    const git::IndexFile& index = update->index();

    auto options = git::read_stat_options(repo);
    if (!options) {
        return util::fail(workflow_error(WorkflowError::StatOptions, options.error()));
    }
    // Decided again: the tasks may have changed the attribute files.
    auto conversions = git::Conversions::decide(repo, index, backup.work_dir);
    if (!conversions) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, conversions.error()));
    }

    std::vector<git::EntryChange> edits;
    Staged staged;
    std::optional<BackupRecord> record;  // read once it is needed
    std::vector<util::RepoPath> returned_hidden;
    // The leading directories of the files, each looked at once while the files that follow
    // share it; without the root open, each file's are looked at by themselves.
    const util::UniqueFd root(::open(backup.work_dir.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    util::DirectoryStack dirs(root.get());
    for (const auto& path : plan.lint_paths) {
        auto fs_path = util::to_fs_path(backup.work_dir, path);
        if (!fs_path) {
            return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
        }
        // Never put in place for the tasks: its absence is the user's, not a deletion to stage.
        if (plan.occupied.contains(path)) {
            continue;
        }
        const auto found = index.find(path);
        // An intent-to-add entry has nothing staged; filling it in would stage the whole file.
        if (!found || index[*found].is_intent_to_add()) {
            continue;
        }
        const git::IndexEntry& entry = index[*found];

        // git never reads a path beyond a symbolic link: what is there is outside the working
        // tree, and staging it would commit someone else's file.
        const std::size_t slash = path.rfind('/');
        const bool through_directories =
            root && (slash == util::RepoPath::npos || dirs.enter(std::string_view(path).substr(0, slash)) != ENOTDIR);
        if (const util::Parents parents = through_directories ? util::Parents{} : util::examine_parents(backup.work_dir, path);
            parents.kind == util::Parents::Kind::Blocked) {
            struct stat blocker{};
            if (::lstat((backup.work_dir / std::filesystem::path(parents.blocker)).c_str(), &blocker) == 0 &&
                S_ISLNK(blocker.st_mode)) {
                return util::fail(workflow_error(WorkflowError::BeyondSymlink, util::Error(fmt::format(
                                                     "{} is a symbolic link", parents.blocker)), path));
            }
        }

        struct stat st{};
        bool gone = false;
        if (::lstat(fs_path->c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return util::fail(workflow_path_error(WorkflowError::FileRead, path, util::errno_error(errno)));
            }
            gone = true;
        }
        // A directory (or anything but a file or link) where the file was: the file is gone, as
        // `git add -u` sees it.
        if (gone || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
            edits.push_back(git::EntryChange{path, std::nullopt, {}});
            continue;
        }
        const std::uint32_t mode = git::mode_from_stat(st, entry.mode, *options);
        const bool mode_unchanged = mode == entry.mode;
        if (mode_unchanged && git::stat_matches(entry, st, *options) &&
            !git::is_racily_clean(entry, update->index_mtime())) {
            continue;
        }
        auto captured = capture(repo, backup.work_dir, path, *options, entry.mode, *conversions);
        if (!captured) {
            return util::fail(captured.error());
        }
        const bool same_id = git_oid_equal(&captured->id, &entry.id) != 0;
        if (same_id && mode_unchanged) {
            continue;
        }
        if (!same_id && plan.hidden_modified.contains(path)) {
            auto holds = holds_hidden_work(guard, record, path, entry.id, captured->id);
            if (!holds) {
                return util::fail(holds.error());
            }
            if (*holds) {
                returned_hidden.push_back(path);
                continue;
            }
        }
        if (!same_id && backup.modified.contains(path)) {
            staged.candidates.push_back(MergeCandidate{path, entry.id, captured->id});
        }
        if (!same_id) {
            staged.fixes.push_back(MergeCandidate{path, entry.id, captured->id});
        }
        git::NewEntry fresh;
        fresh.mode = mode;
        fresh.id = captured->id;
        fresh.stat = git::index_stat(st);
        fresh.assume_valid = (entry.flags & git::IndexEntry::assume_valid) != 0;
        edits.push_back(git::EntryChange{path, fresh, {}});
    }
    // Nothing is staged then: the run fails and is reverted, which keeps what is in those files.
    if (!returned_hidden.empty()) {
        return util::fail(workflow_error(WorkflowError::HiddenWorkReturned, std::nullopt, path_list(returned_hidden)));
    }
    if (edits.empty()) {
        staged.index = update->shared_index();
        return staged;  // the lock goes away unused
    }
    std::vector<util::RepoPath> files;
    files.reserve(edits.size());
    for (const git::EntryChange& edit : edits) {
        files.emplace_back(edit.path);
    }
    update->edit(std::move(edits));
    // The index differed from HEAD before (something staged was linted); equal now, the tasks
    // undid all of it. Not committing the update leaves the index as it was.
    if (empty == EmptyIndex::Refuse) {
        auto same = git::matches_head(repo, update->index());
        if (!same) {
            return util::fail(workflow_error(WorkflowError::IndexRead, same.error()));
        }
        if (*same) {
            return util::fail(workflow_error(WorkflowError::EmptyCommit));
        }
    }
    if (auto committed = update->commit(); !committed) {
        return util::fail(index_update_error(committed.error()));
    }
    staged.files = std::move(files);
    staged.index = update->shared_index();
    util::checkpoint("staged");
    return staged;
}

struct MergeSettings {
    std::int64_t threshold = default_big_file_threshold;
    git::ConflictStyle style = git::ConflictStyle::Merge;
};

util::Result<MergeSettings> read_merge_settings(git_repository* repo) {
    auto snapshot = git::config_snapshot(repo);
    if (!snapshot) {
        return util::fail(workflow_error(WorkflowError::MergeResourceCache, *snapshot.error().cause()));
    }
    const git::Config config = std::move(*snapshot);
    MergeSettings settings;
    if (const int rc = git_config_get_int64(&settings.threshold, config.get(), "core.bigfilethreshold");
        rc == GIT_ENOTFOUND) {
        settings.threshold = default_big_file_threshold;
    } else if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::BigFileThreshold, git::last_error(rc)));
    }
    auto style = git::read_conflict_style(repo);
    if (!style) {
        return util::fail(workflow_error(WorkflowError::BlobMergeOptions, style.error()));
    }
    settings.style = *style;
    return settings;
}

// The content each candidate's file gets: the user's unstaged content with the commands' change
// merged in, where the merge resolves cleanly. Computed before anything is written, so that each
// file is written once. Candidates that cannot be merged keep the user's content and are listed.
util::Result<std::map<util::RepoPath, WorktreeTarget>> merge_candidates(const BackupGuard& guard,
                                                                        const std::vector<MergeCandidate>& candidates,
                                                                        const MergeSettings& settings,
                                                                        Warnings& warnings) {
    std::map<util::RepoPath, WorktreeTarget> merged_targets;
    const Backup& backup = guard.backup();
    if (!backup.entry) {
        return merged_targets;
    }
    git_repository* repo = backup.repository;
    auto record = read_record(repo, *backup.entry);
    if (!record) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, record.error()));
    }
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repo, &record->work_tree); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    const git::Tree work_tree(raw_tree);
    util::checkpoint("merging");
    for (const auto& candidate : candidates) {
        const auto& path = candidate.path;
        if (!guard.plan().hidden_modified.contains(path)) {
            continue;  // its working-tree file is not put back: it keeps what the commands wrote
        }
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, work_tree.get(), path.c_str()) != 0) {
            continue;
        }
        const git::TreeEntry entry(raw_entry);
        const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
        if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
            warnings.add(path, "not a regular file");
            continue;
        }
        // The user's bytes do not come back from git's form (CRLF lines kept under
        // core.autocrlf=input, say): a merged result would rewrite every line they did not touch.
        if (record->exact_content.contains(path)) {
            warnings.add(path, "merging would change its line endings");
            continue;
        }
        auto ours = git::blob_bytes(repo, *git_tree_entry_id(entry.get()));
        if (!ours) {
            return util::fail(workflow_path_error(WorkflowError::MergeResource, path, ours.error()));
        }
        if (static_cast<std::int64_t>(ours->size()) > settings.threshold) {
            warnings.add(path, "file exceeds core.bigFileThreshold");
            continue;
        }
        auto base = git::blob_bytes(repo, candidate.base);
        if (!base) {
            return util::fail(workflow_path_error(WorkflowError::MergePrepare, path, base.error()));
        }
        auto theirs = git::blob_bytes(repo, candidate.theirs);
        if (!theirs) {
            return util::fail(workflow_path_error(WorkflowError::MergePrepare, path, theirs.error()));
        }
        // The driver's temporary files go where a killed run leaves them out of the working tree.
        auto merged = git::merge_file(repo, backup.work_dir, git::MergeInput{path, *base, *ours, *theirs},
                                      settings.style, guard.run_lock().temp_dir());
        if (!merged) {
            warnings.add(path, merged.error().to_string());
            continue;
        }
        if (merged->kind != git::MergeResult::Kind::Clean) {
            warnings.add(path, "conflicts with unstaged edits");
            continue;
        }
        if (merged->content == *ours) {
            continue;  // the user's content already is the result
        }
        auto content = git::content_to_worktree(repo, path, merged->content);
        if (!content) {
            return util::fail(workflow_path_error(WorkflowError::ConvertToWorktree, path, content.error()));
        }
        WorktreeTarget target;
        target.kind = WorktreeTarget::Kind::Bytes;
        target.path = path;
        target.filemode = mode;
        target.bytes = std::move(*content);
        const auto bits = record->permissions.find(path);
        target.permissions = bits != record->permissions.end() ? bits->second : usual_permissions(mode);
        merged_targets.emplace(path, std::move(target));
    }
    return merged_targets;
}

struct PatchFree {
    void operator()(git_patch* patch) const { git_patch_free(patch); }
};

// What the commands changed in the staged content of each of `fixes`, as a diff git would print.
// A file that cannot be read or compared says so in place of its diff: this is a picture of what
// happened, not a step that can fail the run.
std::string fixes_diff(git_repository* repo, const std::vector<MergeCandidate>& fixes) {
    std::string text;
    for (const MergeCandidate& fix : fixes) {
        auto before = git::blob_bytes(repo, fix.base);
        auto after = git::blob_bytes(repo, fix.theirs);
        if (!before || !after) {
            text += fmt::format("{}: {}\n", util::quote_path(fix.path),
                                (before ? after.error() : before.error()).to_string());
            continue;
        }
        git_diff_options options{};
        git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
        git_patch* raw = nullptr;
        if (const int rc = git_patch_from_buffers(&raw, before->data(), before->size(), fix.path.c_str(), after->data(),
                                                  after->size(), fix.path.c_str(), &options);
            rc < 0) {
            text += fmt::format("{}: {}\n", util::quote_path(fix.path), git::last_error(rc).to_string());
            continue;
        }
        const std::unique_ptr<git_patch, PatchFree> patch(raw);
        git::Buf buf;
        if (const int rc = git_patch_to_buf(buf.get(), patch.get()); rc < 0) {
            text += fmt::format("{}: {}\n", util::quote_path(fix.path), git::last_error(rc).to_string());
            continue;
        }
        text += buf.view();
    }
    return text;
}

}  // namespace

util::Result<void> hide_unstaged(const BackupGuard& guard, const util::RepoPathSet& untracked) {
    util::checkpoint("hiding");
    std::vector<WorktreeTarget> targets;
    // The untracked files are in the backup; while the tasks run they are gone.
    for (const auto& path : untracked) {
        WorktreeTarget absent;
        absent.path = path;
        targets.push_back(std::move(absent));
    }
    auto collect = [&](const util::RepoPathSet& paths) {
        for (const auto& path : paths) {
            const git::IndexFile& index = *guard.plan().index;
            const auto found = index.find(path);
            // An intent-to-add entry has no staged content to show; the file stays as it is.
            if (!found || index[*found].is_intent_to_add()) {
                continue;
            }
            WorktreeTarget target;
            target.kind = WorktreeTarget::Kind::Blob;
            target.path = path;
            target.id = index[*found].id;
            target.filemode = index[*found].mode;
            targets.push_back(std::move(target));
        }
    };
    collect(guard.plan().hidden_modified);
    collect(guard.plan().hidden_deleted);
    // Right after the backup everything here is saved in it: nothing to check before writing.
    auto put = put_back(guard.backup().repository, guard.plan().conversions, guard.writer(), nullptr, std::move(targets));
    if (!put) {
        return util::fail(put.error());
    }
    if (!put->skipped.empty()) {
        const auto& [path, reason] = put->skipped.front();
        return util::fail(
            workflow_error(WorkflowError::Checkout, util::Error(fmt::format("{}: {}", util::quote_path(path), reason))));
    }
    util::checkpoint("hidden");
    return {};
}

util::Result<std::vector<util::RepoPath>> apply_results(BackupGuard& guard, const report::Line& line, EmptyIndex empty) {
    auto staged = stage_results(guard, empty);
    if (!staged) {
        return util::fail(staged.error());
    }
    // From here on the staged fixes are in the index: an error no longer reverts, it leaves the
    // entry for recovery.
    guard.begin_restore();
    guard.set_staged_index(std::move(staged->index));
    git_repository* repo = guard.backup().repository;
    Warnings warnings;
    std::map<util::RepoPath, WorktreeTarget> merged;
    // Settings that cannot be read fail the run, but only after the user's edits are back.
    std::optional<util::Error> settings_error;
    if (!staged->candidates.empty()) {
        auto settings = read_merge_settings(repo);
        if (!settings) {
            settings_error = settings.error();
        } else {
            auto targets = merge_candidates(guard, staged->candidates, *settings, warnings);
            if (!targets) {
                return util::fail(targets.error());
            }
            merged = std::move(*targets);
        }
    }
    if (auto restored = settle(repo, line, guard.restore(RestoreForm::AfterSuccess, merged));
        !restored) {
        return util::fail(restored.error());
    }
    if (settings_error) {
        return util::fail(*settings_error);
    }
    // A picture of the fixes for whoever asked to see everything.
    if (!staged->fixes.empty() && line.display()->verbosity() == report::Verbosity::Verbose) {
        report::Line diff = line.add_line("The commands' changes to the staged content");
        diff.set_detail(fmt::format("{} file{}", staged->fixes.size(), staged->fixes.size() == 1 ? "" : "s"));
        diff.append_output(fixes_diff(repo, staged->fixes));
        diff.set_state(report::LineState::COMPLETED);
    }
    if (warnings.count > 0) {
        report::Line warning = line.add_line("Changes staged but not applied to the working tree");
        warning.set_detail(fmt::format("{} file{}", warnings.count, warnings.count == 1 ? "" : "s"));
        warning.append_output(warnings.report());
        warning.set_state(report::LineState::WARN);
    }
    return std::move(staged->files);
}

}  // namespace workflow
