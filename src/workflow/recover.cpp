/*
 * Puts a working tree and its index back from a backup stash entry left by a run. `recover` opens
 * the repository and takes the run lock. It then picks a stash entry with `choose_entry`, reads
 * its record, and hands it to `restore_record`. That function builds working-tree targets from the
 * record's trees, plus resets of other tracked files for Backup records, and plans index changes
 * with `plan_index`. It gathers the contents that may be overwritten, then calls `put_back` before
 * `write_index`. Only a restore with nothing skipped marks the entry completed and drops it.
 * `warn_about_interrupted_run` adds one warning for the first unfinished backup of this working
 * tree.
 */
#include "workflow/recover.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/index_update.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "git/stash.hpp"
#include "git/stat_data.hpp"
#include "git/tree_diff.hpp"
#include "util/checkpoint.hpp"
#include "util/shown.hpp"
#include "workflow/backup.hpp"
#include "workflow/completed_runs.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

namespace workflow {
namespace {

namespace fs = std::filesystem;

// Failure becomes an ObjectFind workflow error carrying libgit2's last error for the return code;
// on success the returned git::Tree holds the raw pointer.
util::Result<git::Tree> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    return git::Tree(raw);
}

// A failed read is rewrapped as ObjectFind; on success the bytes are passed back unchanged.
util::Result<std::string> blob_content(git_repository* repo, const git_oid& id) {
    auto bytes = git::blob_bytes(repo, id);
    if (!bytes) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, bytes.error()));
    }
    return bytes;
}

// Only plain and executable blob modes count, so links, submodules and trees get neither
// permission bits nor exact bytes in the targets built here.
bool is_regular(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// A target holding the blob `id` of mode `mode` at `path`, with the recorded bits (or the usual
// ones), and the exact bytes where the record has them.
util::Result<WorktreeTarget> recorded_target(git_repository* repo, const BackupRecord& record,
                                             const util::RepoPath& path, const git_oid& id, std::uint32_t mode) {
    WorktreeTarget target;
    target.path = path;
    target.kind = WorktreeTarget::Kind::Blob;
    target.id = id;
    target.filemode = mode;
    if (is_regular(mode)) {
        // Recorded bits win; a regular file the record has no bits for gets usual_permissions for
        // its mode, so the executable mode and the plain mode each get their own default.
        const auto bits = record.permissions.find(path);
        target.permissions = bits != record.permissions.end() ? bits->second : usual_permissions(mode);
        // An exact_content entry names a second blob whose bytes become the target's content as
        // they are; the kind switches to Bytes while `id` stays the blob the tree records, and a
        // failed read of that blob fails the whole target.
        if (const auto exact = record.exact_content.find(path); exact != record.exact_content.end()) {
            auto bytes = blob_content(repo, exact->second);
            if (!bytes) {
                return util::fail(bytes.error());
            }
            target.kind = WorktreeTarget::Kind::Bytes;
            target.bytes = std::move(*bytes);
        }
    }
    return target;
}

// The paths whose index entry the run could have changed: those staged when it began.
util::Result<util::RepoPathSet> staged_paths(git_repository* repo, const BackupRecord& record) {
    util::RepoPathSet paths;
    // The callback never fails, so only an error of the walk itself can fail this; additions,
    // deletions and modifications between base and index all count, each path once since the
    // result is a set.
    auto visited = git::diff_trees(repo, record.base_tree, record.index_tree, [&](const git::TreeChange& change) {
        paths.insert(change.path);
        return util::Result<void>();
    });
    if (!visited) {
        return util::fail(workflow_error(WorkflowError::TreeTraverse, visited.error()));
    }
    return paths;
}

// Whether `path` lies in a directory that the sparse index `index` holds as one entry.
bool in_sparse_directory(const git::IndexFile& index, std::string_view path) {
    // An index that is not sparse holds no sparse directory entries, so the prefix scan below
    // cannot find one.
    if (!index.is_sparse()) {
        return false;
    }
    // Each leading directory is looked up with its trailing slash, the form a sparse directory
    // entry is named by: for "a/b/c.txt" that is "a/" and then "a/b/". A path without a slash
    // never matches.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const auto found = index.find(path.substr(0, slash + 1));
        if (found && index[*found].is_sparse_directory()) {
            return true;
        }
    }
    return false;
}

// Whether git leaves the working-tree file of `path` alone: a skip-worktree entry, or one inside
// a sparse directory entry.
bool outside_sparse_checkout(const git::IndexFile& index, const util::RepoPath& path) {
    // The path's own entry is checked first; only without a skip-worktree flag there does the
    // directory scan run.
    if (const auto found = index.find(path); found && index[*found].is_skip_worktree()) {
        return true;
    }
    return in_sparse_directory(index, path);
}

// One planned change of the index: the entry the recorded index state has, the stages of a
// recorded conflict, or none.
struct IndexUpdate {
    util::RepoPath path;
    // When this is empty and `conflict` is empty too, the update removes the path's entry.
    std::optional<git::NewEntry> entry;
    std::optional<git_oid> replaced;  // the id of the entry it replaces, when there is one
    // Non-empty only for paths of record.unmerged, holding their stages in the record's order.
    std::vector<git::StageEntry> conflict;
};

// Whether the stages `index` holds for `path` are exactly `stages`.
bool holds_stages(const git::IndexFile& index, const util::RepoPath& path, const std::vector<git::StageEntry>& stages) {
    // Starts at the first index position for `path` and requires the next entries to match
    // `stages` one by one in stage number, mode and id, then no further entry for the path. For
    // example, recorded stages 1, 2, 3 against an index holding only 1 and 2 fail on the third
    // step. Empty `stages` hold only when the index has no entry for the path.
    std::size_t at = index.lower_bound(path);
    for (const git::StageEntry& stage : stages) {
        if (at >= index.size() || index.path(at) != path) {
            return false;
        }
        const git::IndexEntry& entry = index[at];
        if (entry.stage() != stage.stage || entry.mode != stage.mode || git_oid_equal(&entry.id, &stage.id) == 0) {
            return false;
        }
        ++at;
    }
    return at >= index.size() || index.path(at) != path;
}

util::Result<std::vector<IndexUpdate>> plan_index(git_repository* repo, const BackupRecord& record,
                                                  const util::RepoPathSet& staged, const git::IndexFile& index) {
    // The recorded index state is looked up once; every staged path below reads its wanted entry
    // from it.
    auto tree = lookup_tree(repo, record.index_tree);
    if (!tree) {
        return util::fail(tree.error());
    }
    std::vector<IndexUpdate> updates;
    // A conflict as it was, stage by stage: its index-state entry is only a stand-in.
    for (const auto& [path, stages] : record.unmerged) {
        // Conflicts already in the index exactly as recorded need no update at all.
        if (holds_stages(index, path, stages)) {
            continue;
        }
        IndexUpdate update{path, std::nullopt, std::nullopt, stages};
        // The id of the entry index.find returns for the path goes into `replaced`, so
        // `restore_record` can tell whether it must be saved first.
        if (const auto found = index.find(path)) {
            update.replaced = index[*found].id;
        }
        updates.push_back(std::move(update));
    }
    for (const auto& path : staged) {
        // A run never changes what a sparse directory entry holds, and naming a path inside it
        // would add an entry beside the directory's.
        if (record.unmerged.contains(path) || in_sparse_directory(index, path)) {
            continue;
        }
        const auto found = index.find(path);
        const git::IndexEntry* current = found ? &index[*found] : nullptr;
        git_tree_entry* raw_entry = nullptr;
        // GIT_ENOTFOUND means the path has no entry in the recorded index state (it was staged as
        // deleted); any other negative code fails the plan.
        const int rc = git_tree_entry_bypath(&raw_entry, tree->get(), path.c_str());
        if (rc < 0 && rc != GIT_ENOTFOUND) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
        }
        // The TreeEntry owns the raw pointer only when the lookup succeeded, so a not-found result
        // leaves it empty.
        git::TreeEntry wanted(rc == 0 ? raw_entry : nullptr);
        // A directory there (a file replaced by one) is no entry at the path: the files below it
        // are staged paths of their own.
        if (wanted && git_tree_entry_type(wanted.get()) == GIT_OBJECT_TREE) {
            wanted.reset();
        }
        if (!wanted) {
            // A path with no wanted entry loses its current one, unless it is intent-to-add; a
            // path absent from the index as well needs nothing.
            if (current != nullptr && !current->is_intent_to_add()) {
                updates.push_back(IndexUpdate{path, std::nullopt, current->id, {}});
            }
            continue;
        }
        const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(wanted.get()));
        const git_oid* id = git_tree_entry_id(wanted.get());
        // Same mode and same id already: no update, so unchanged paths never cause an index write.
        if (current != nullptr && current->mode == mode && git_oid_equal(&current->id, id) != 0) {
            continue;
        }
        // No stat data: git compares the file's content with the entry the next time it looks.
        git::NewEntry entry;
        entry.mode = mode;
        entry.id = *id;
        entry.up_to_date = false;
        // The skip-worktree and assume-valid flags are taken from the current entry, so rewriting
        // it keeps how git treats the file.
        entry.skip_worktree = current != nullptr && current->is_skip_worktree();
        entry.assume_valid = current != nullptr && (current->flags & git::IndexEntry::assume_valid) != 0;
        // `replaced` is set only when an entry existed, so a path newly staged in the record never
        // asks for the index to be saved.
        std::optional<git_oid> replaced;
        if (current != nullptr) {
            replaced = current->id;
        }
        updates.push_back(IndexUpdate{path, entry, replaced, {}});
    }
    return updates;
}

// Writes `updates` into the index, holding its lock from the read to the rename.
util::Result<void> write_index(git_repository* repo, std::vector<IndexUpdate>& updates, const RunLock& run_lock) {
    // Every failure of the update, from begin or from commit, is rewrapped with
    // index_update_error.
    const auto failed = [](const util::Error& error) { return util::fail(index_update_error(error)); };
    // Each lock file path the update reports is passed to run_lock.journal_lock_file as it is
    // taken.
    auto update = git::IndexUpdate::begin(
        repo, [&](const fs::path& lock_file) { run_lock.journal_lock_file(lock_file); });
    if (!update) {
        return failed(update.error());
    }
    std::vector<git::EntryChange> changes;
    changes.reserve(updates.size());
    // Changes keep the plan's order: the recorded conflicts first, then the staged paths.
    for (const auto& planned : updates) {
        changes.push_back(git::EntryChange{planned.path, planned.entry, planned.conflict});
    }
    update->edit(std::move(changes));
    // Success is returned only when commit succeeds; edit itself reports no failure here.
    if (auto committed = update->commit(); !committed) {
        return failed(committed.error());
    }
    return {};
}

// The age is clamped at zero, so a time in the future reads "0 seconds ago".
std::string age_text(git_time_t then) {
    const auto now = static_cast<git_time_t>(std::time(nullptr));
    const git_time_t seconds = now > then ? now - then : 0;
    struct Unit {
        git_time_t seconds;
        const char* name;
    };
    // Months count as 30 days and years as 365, so a backup made 40 days ago reads "1 month ago".
    const Unit units[] = {{365 * 86400, "year"}, {30 * 86400, "month"}, {86400, "day"},
                          {3600, "hour"},        {60, "minute"},        {1, "second"}};
    for (const auto& unit : units) {
        // The largest unit that fits wins, and the one-second unit always fits: 7200 seconds give
        // "2 hours ago", 90 give "1 minute ago".
        if (seconds >= unit.seconds || unit.seconds == 1) {
            const git_time_t count = seconds / unit.seconds;
            return fmt::format("{} {}{} ago", count, unit.name, count == 1 ? "" : "s");
        }
    }
    return "moments ago";
}

// The entry `id` names, which must be one of this working tree's frondelle entries, and not the
// backup of a run that ran to its end (`completed`).
util::Result<StashEntry> choose_entry(git_repository* repo, const std::vector<StashEntry>& entries,
                                      const std::optional<std::string>& id, const std::string& worktree,
                                      const std::set<std::string>& completed) {
    // With no id, the first entry in stash order that is a backup of this working tree and not
    // completed is chosen; saved entries are never picked this way.
    if (!id) {
        for (const auto& entry : entries) {
            if (entry.subject == backup_subject && entry.worktree == worktree &&
                !completed.contains(git_oid_tostr_s(&entry.id))) {
                return entry;
            }
        }
        return util::fail(util::Error("found no frondelle backup of this working tree in the stash"));
    }
    git_object* raw = nullptr;
    std::optional<git_oid> wanted;
    // An id revparse cannot resolve leaves `wanted` empty, so the loop skips every entry and the
    // "no stash entry" error is returned.
    if (git_revparse_single(&raw, repo, id->c_str()) == 0) {
        git::Object object(raw);
        wanted = *git_object_id(object.get());
    }
    for (const auto& entry : entries) {
        if (!wanted || git_oid_equal(&entry.id, &*wanted) == 0) {
            continue;
        }
        // Named explicitly, a saved entry (changes kept during a recovery) is accepted as well as
        // a backup.
        if (entry.subject != backup_subject && entry.subject != saved_subject) {
            return util::fail(util::Error(fmt::format("stash entry {} is not a frondelle backup", *id)));
        }
        if (entry.worktree != worktree) {
            // The other working tree is shown by its path where worktree_path finds one, else by
            // its recorded name.
            const auto where = worktree_path(repo, entry.worktree);
            return util::fail(util::Error(fmt::format("stash entry {} belongs to another working tree ({})", *id,
                                                      util::quote_path(where.value_or(entry.worktree)))));
        }
        // Its run staged its results and put the unstaged edits back: recovering it would undo
        // that run, not finish an interrupted one.
        if (completed.contains(git_oid_tostr_s(&entry.id))) {
            return util::fail(util::Error(fmt::format(
                "stash entry {} is the backup of a run that ran to its end, not of an interrupted one; "
                "there is nothing to recover, find it in `git stash list` and drop that entry",
                *id)));
        }
        return entry;
    }
    return util::fail(util::Error(fmt::format("no stash entry {}", *id)));
}

}  // namespace

// Targets come in four groups, in this order: the difference between the index and working-tree
// states, the exact-content paths, the staged paths for Backup records, and the untracked files.
// `seen` keeps the second and third groups from naming a path twice.
util::Result<std::vector<WorktreeTarget>> record_targets(git_repository* repo, const BackupRecord& record) {
    std::vector<WorktreeTarget> targets;
    util::RepoPathSet seen;
    auto add = [&](util::Result<WorktreeTarget> target) -> util::Result<void> {
        if (!target) {
            return util::fail(target.error());
        }
        seen.insert(target->path);
        targets.push_back(std::move(*target));
        return {};
    };
    // Missing and dirty tracked files: how the working-tree state differs from the index state.
    std::optional<util::Error> target_error;  // passed on as it is, unlike the walk's own
    auto visited = git::diff_trees(repo, record.index_tree, record.work_tree, [&](const git::TreeChange& change) {
        // A path the working-tree state lacks becomes a target with only its path set, which
        // stands for a file that must be absent.
        if (!change.now) {
            WorktreeTarget absent;
            absent.path = change.path;
            seen.insert(absent.path);
            targets.push_back(std::move(absent));
            return util::Result<void>();
        }
        // A failed target is kept in `target_error` and returned as it is, instead of as the
        // TreeTraverse error the failed walk would give.
        auto added = add(recorded_target(repo, record, change.path, change.now->id, change.now->mode));
        if (!added) {
            target_error = added.error();
        }
        return added;
    });
    if (target_error) {
        return util::fail(*target_error);
    }
    if (!visited) {
        return util::fail(workflow_error(WorkflowError::TreeTraverse, visited.error()));
    }
    auto work_tree = lookup_tree(repo, record.work_tree);
    if (!work_tree) {
        return util::fail(work_tree.error());
    }
    // Adds a path's working-tree-state entry unless the path already has a target; a path not in
    // that tree, or a directory there, gives no target and no error.
    auto from_work_tree = [&](const util::RepoPath& path) -> util::Result<void> {
        if (seen.contains(path)) {
            return {};
        }
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, work_tree->get(), path.c_str()) != 0) {
            return {};  // not tracked before the run (a staged deletion): not ours to touch
        }
        const git::TreeEntry entry(raw);
        if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE) {
            return {};
        }
        return add(recorded_target(repo, record, path, *git_tree_entry_id(entry.get()),
                                   static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()))));
    };
    // Files whose bytes the blob does not give back, though git sees no difference.
    for (const auto& [path, id] : record.exact_content) {
        if (auto added = from_work_tree(path); !added) {
            return util::fail(added.error());
        }
    }
    if (record.kind == BackupRecord::Kind::Backup) {
        // What was staged, as it was: the commands may have changed it, and staging changed it
        // in the index.
        auto staged = staged_paths(repo, record);
        if (!staged) {
            return util::fail(staged.error());
        }
        for (const auto& path : *staged) {
            if (auto added = from_work_tree(path); !added) {
                return util::fail(added.error());
            }
        }
    }
    // The untracked tree is walked pre-order. `root` is the directory prefix with its trailing
    // slash, empty at the top, so appending the name gives the full path.
    if (record.untracked_tree) {
        auto tree = lookup_tree(repo, *record.untracked_tree);
        if (!tree) {
            return util::fail(tree.error());
        }
        struct Walk {
            std::vector<std::pair<util::RepoPath, std::pair<git_oid, std::uint32_t>>> files;
        } walk;
        // The walk callback only collects files and returns 0; targets are built after the walk,
        // so a failing recorded_target can stop the loop with its own error.
        auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
            if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
                static_cast<Walk*>(payload)->files.emplace_back(
                    std::string(root) + git_tree_entry_name(entry),
                    std::pair{*git_tree_entry_id(entry), static_cast<std::uint32_t>(git_tree_entry_filemode(entry))});
            }
            return 0;
        };
        if (const int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, visit, &walk); rc < 0) {
            return util::fail(workflow_error(WorkflowError::TreeTraverse, git::last_error(rc)));
        }
        for (const auto& [path, entry] : walk.files) {
            if (auto added = add(recorded_target(repo, record, path, entry.first, entry.second)); !added) {
                return util::fail(added.error());
            }
        }
    }
    return targets;
}

// Collects every content the record keeps: the blobs of its three trees, of the untracked tree,
// and of its exact bytes and conflict stages. A working-tree file holding one of these may be
// overwritten without loss.
util::Result<SafeContents> record_safe_contents(git_repository* repo, const BackupRecord& record) {
    SafeContents safe(repo);
    for (const git_oid& tree : {record.base_tree, record.index_tree, record.work_tree}) {
        if (auto added = safe.add_tree(tree); !added) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, added.error()));
        }
    }
    if (record.untracked_tree) {
        if (auto added = safe.add_tree(*record.untracked_tree); !added) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, added.error()));
        }
    }
    for (const auto& [path, id] : record.exact_content) {
        // Exact bytes and conflict stages are tied to their own path, as the trees do not hold
        // them.
        safe.add(path, id);
    }
    for (const auto& [path, stages] : record.unmerged) {
        for (const git::StageEntry& stage : stages) {
            safe.add(path, stage.id);
        }
    }
    return safe;
}

namespace {

// Whether the file or link at `fs_path` (lstat as `st`) holds what `entry` records, by git's
// rules: the stat data when they can be trusted, else the content as `git add` would store it.
util::Result<bool> matches_entry(git_repository* repo, const git::Conversions& conversions,
                                 const git::IndexEntry& entry, std::string_view path, const fs::path& fs_path,
                                 const struct stat& st, const git::StatOptions& options,
                                 const struct timespec& index_mtime) {
    // Stat data decide only when they match and the entry is not racily clean against the index
    // file's modification time; otherwise the content is compared.
    if (git::stat_matches(entry, st, options) && !git::is_racily_clean(entry, index_mtime)) {
        return true;
    }
    const bool link = entry.mode == GIT_FILEMODE_LINK;
    // With symlinks on, a link entry must be a link on disk, and its target text is hashed and
    // compared with the entry's id.
    if (link && options.symlinks) {
        if (!S_ISLNK(st.st_mode)) {
            return false;
        }
        auto id = git::hash_worktree_link(fs_path, static_cast<std::size_t>(st.st_size));
        if (!id) {
            return util::fail(id.error());
        }
        return git_oid_equal(&*id, &entry.id) != 0;
    }
    // Everything else must be a regular file, including a link entry when symlinks are off: git
    // then writes the link text as a plain file.
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // With file modes honoured, the entry's executable mode must agree with the owner's execute
    // bit: an entry of mode 100755 against a file of 0644 differs.
    if (!link && options.file_mode && ((entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE) != ((st.st_mode & S_IXUSR) != 0))) {
        return false;
    }
    // A link kept as a plain file is hashed raw, without filters, since its content is the link
    // text itself.
    if (link) {
        git_oid id{};
        if (const int rc = git_odb_hashfile(&id, fs_path.c_str(), GIT_OBJECT_BLOB); rc < 0) {
            return util::fail(git::last_error(rc));
        }
        return git_oid_equal(&id, &entry.id) != 0;
    }
    // A regular file is hashed through the repository's conversions, as `git add` would store it.
    auto hashed = git::hash_worktree_file(repo, conversions, fs_path, path);
    if (!hashed) {
        return util::fail(hashed.error());
    }
    return git_oid_equal(&*hashed, &entry.id) != 0;
}

}  // namespace

// Yields a Blob target, at the index entry's id and mode, for each stage-0 file whose working-tree
// file does not match that entry, skipping the `exclude` paths.
util::Result<std::vector<WorktreeTarget>> reset_targets(git_repository* repo, const git::Conversions& conversions,
                                                        const git::IndexFile& index, const util::RepoPathSet& exclude,
                                                        const std::map<util::RepoPath, mode_t>& permissions) {
    // The stat options come from the repository's configuration; a failure to read them fails
    // before any file is looked at.
    auto options = git::read_stat_options(repo);
    if (!options) {
        return util::fail(workflow_error(WorkflowError::StatOptions, options.error()));
    }
    const fs::path work_dir = git::work_dir(repo);
    std::vector<WorktreeTarget> targets;
    for (const git::IndexEntry& entry : index.entries()) {
        // An intent-to-add entry holds no content to go back to, and git leaves a skip-worktree
        // file alone: resetting either would replace the user's file with nothing. An
        // assume-unchanged file is the user's to change as they like (even into a directory), as
        // git takes it. A conflict's stages and a sparse directory name no file either.
        if (entry.stage() != 0 || entry.mode == GIT_FILEMODE_COMMIT || entry.is_sparse_directory() ||
            entry.is_intent_to_add() || entry.is_skip_worktree() ||
            (entry.flags & git::IndexEntry::assume_valid) != 0) {
            continue;
        }
        const std::string_view path = index.path(entry);
        if (exclude.contains(util::RepoPath(path))) {
            continue;
        }
        auto fs_path = util::to_fs_path(work_dir, util::RepoPath(path));
        if (!fs_path) {
            continue;  // no name this system can give the file: nothing there to reset
        }
        struct stat st{};
        // A file that is not there (ENOENT, or ENOTDIR when a parent became a file) keeps
        // `differs` true, so it is written back; other lstat errors fail.
        bool differs = true;
        if (::lstat(fs_path->c_str(), &st) == 0) {
            auto same = matches_entry(repo, conversions, entry, path, *fs_path, st, *options, index.mtime());
            if (!same) {
                return util::fail(workflow_path_error(WorkflowError::Status, path, same.error()));
            }
            differs = !*same;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return util::fail(workflow_path_error(WorkflowError::Status, path, util::errno_error(errno)));
        }
        if (!differs) {
            continue;
        }
        WorktreeTarget target;
        target.kind = WorktreeTarget::Kind::Blob;
        target.path = util::RepoPath(path);
        target.id = entry.id;
        target.filemode = entry.mode;
        // Recorded bits apply only to regular modes; other targets keep their permissions unset.
        if (const auto bits = permissions.find(target.path); bits != permissions.end() && is_regular(entry.mode)) {
            target.permissions = bits->second;
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

util::Result<RestoreOutcome> restore_record(git_repository* repo, const WorktreeWriter& writer,
                                            const BackupRecord& record, const RunLock& run_lock,
                                            const util::RepoPathSet& commands_output) {
    auto targets = record_targets(repo, record);
    if (!targets) {
        return util::fail(targets.error());
    }
    auto safe = record_safe_contents(repo, record);
    if (!safe) {
        return util::fail(safe.error());
    }
    auto index = git::read_index(repo);
    if (!index) {
        return util::fail(workflow_error(WorkflowError::IndexRead, index.error()));
    }
    if (auto lent = git::lend_attributes(repo, *index); !lent) {
        return util::fail(workflow_error(WorkflowError::IndexRead, lent.error()));
    }
    auto conversions = git::Conversions::decide(repo, *index, writer.work_dir());
    if (!conversions) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, conversions.error()));
    }
    // A file outside the sparse checkout that is not on disk stays away, as git keeps it away.
    std::erase_if(*targets, [&](const WorktreeTarget& target) {
        if (target.kind == WorktreeTarget::Kind::Absent || !outside_sparse_checkout(*index, target.path)) {
            return false;
        }
        struct stat st{};
        const auto fs_path = util::to_fs_path(writer.work_dir(), target.path);
        return fs_path && ::lstat(fs_path->c_str(), &st) != 0 && errno == ENOENT;
    });

    std::vector<IndexUpdate> updates;
    bool index_needs_saving = false;
    std::optional<util::RepoPathSet> staged;
    // Only Backup records touch the index; for other records `updates` stays empty and no other
    // tracked file is reset.
    if (record.kind == BackupRecord::Kind::Backup) {
        auto paths = staged_paths(repo, record);
        if (!paths) {
            return util::fail(paths.error());
        }
        staged = std::move(*paths);
        auto planned = plan_index(repo, record, *staged, *index);
        if (!planned) {
            return util::fail(planned.error());
        }
        updates = std::move(*planned);
    }
    if (staged) {
        // Asked before the index joins what is safe: the entries about to be replaced are in it,
        // and would otherwise always count as kept.
        for (const auto& update : updates) {
            // Once one replaced entry's id is not safe for its path, the flag stays true; for
            // example, a staged edit made during the run is kept nowhere else.
            index_needs_saving = index_needs_saving || (update.replaced && !safe->contains(update.path, *update.replaced));
        }
        // Every other tracked file as the index has it (the index is right for them).
        util::RepoPathSet exclude(staged->begin(), staged->end());
        for (const auto& target : *targets) {
            exclude.insert(target.path);
        }
        auto reset = reset_targets(repo, *conversions, *index, exclude, record.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(*targets));
    }
    // A working-tree file equal to its index entry may be overwritten: the index keeps it.
    safe->add_index(std::make_shared<const git::IndexFile>(std::move(*index)));
    // Paths in commands_output may be overwritten whatever they hold.
    for (const auto& path : commands_output) {
        safe->add_any(path);
    }

    util::checkpoint("recovering");
    // The recorded directories are made before any file is put back.
    make_recorded_directories(writer.work_dir(), record.permissions);
    // put_back takes the targets by move and is told whether the changes it finds in the way must
    // be saved.
    auto put = put_back(repo, *conversions, writer, &*safe, std::move(*targets), index_needs_saving);
    if (!put) {
        return util::fail(put.error());
    }
    RestoreOutcome outcome{std::move(put->skipped), put->saved};
    if (!updates.empty()) {
        // If saving was needed and failed, the index is left unwritten and each update is reported
        // as skipped; otherwise a failed write marks every update skipped too.
        if (index_needs_saving && put->save_error) {
            for (const auto& update : updates) {
                outcome.skipped.emplace_back(update.path, fmt::format("the staged content could not be saved first: {}",
                                                                      put->save_error->to_string()));
            }
        } else if (auto written = write_index(repo, updates, run_lock); !written) {
            for (const auto& update : updates) {
                outcome.skipped.emplace_back(update.path, fmt::format("the index could not be written: {}",
                                                                      written.error().to_string()));
            }
        }
    }
    return outcome;
}

void show_restore_outcome(git_repository* repo, const report::Line& line, const RestoreOutcome& outcome) {
    if (outcome.saved) {
        // The saved entry is named as the stash shows it, and the warning gives the command that
        // recovers from it.
        const std::string id = git::stash_id_text(repo, *outcome.saved);
        report::Line saved = line.add_line(fmt::format("Saved changes made during the run in stash {}", id));
        saved.append_output(fmt::format(
            "They were in no backup and would have been overwritten; bring them back with `frondelle recover {}`\n", id));
        saved.set_state(report::LineState::WARN);
    }
    if (!outcome.skipped.empty()) {
        // All skipped paths go into one block of output, one quoted path and its reason per line.
        std::string text = "Could not restore:\n";
        for (const auto& [path, reason] : outcome.skipped) {
            text += fmt::format("{}: {}\n", util::quote_path(path), reason);
        }
        line.append_output(text);
    }
}

util::Result<void> recover(const std::optional<std::string>& id, const report::Line& parent) {
    auto repo = git::open_from_current_dir();
    if (!repo) {
        return util::fail(repo.error());
    }
    git::use_quote_path_setting(repo->get());
    // The run lock is taken before the stash is read and is held through the restore and the drop.
    auto run_lock = RunLock::acquire(git_repository_path(repo->get()));
    if (!run_lock) {
        return util::fail(run_lock.error());
    }
    auto entries = stash_entries(repo->get());
    if (!entries) {
        return util::fail(workflow_error(WorkflowError::ReflogRead, entries.error()));
    }
    const std::filesystem::path git_dir = git_repository_path(repo->get());
    // Completed backups are listed from the git directory, so an entry whose run ran to its end is
    // refused.
    auto entry = choose_entry(repo->get(), *entries, id, worktree_name(repo->get()), completed_backups(git_dir));
    if (!entry) {
        return util::fail(entry.error());
    }
    const std::string shown = git::stash_id_text(repo->get(), entry->id);
    auto record = read_record(repo->get(), entry->id);
    if (!record) {
        return util::fail(record.error());
    }
    report::Line line = parent.add_line(fmt::format("Recovering from stash {}", shown));
    line.set_state(report::LineState::STARTED);
    const WorktreeWriter writer(git::work_dir(repo->get()), *run_lock);
    auto outcome = restore_record(repo->get(), writer, *record, *run_lock);
    if (!outcome) {
        line.append_output(fmt::format("Error: {}\n", outcome.error().to_string()));
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    show_restore_outcome(repo->get(), line, *outcome);
    // Any skipped path fails the recovery; the entry is neither marked nor dropped, so the same
    // command can be run again.
    if (!outcome->skipped.empty()) {
        line.append_output(fmt::format(
            "\nYour changes are safe; once what is in the way is gone, run `frondelle recover {}` again\n", shown));
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    // Written files are synced before the entry is marked completed.
    writer.sync_written();
    // Everything is back: recovering the entry again would have nothing to do.
    const bool marked = mark_completed(git_dir, entry->id).has_value();
    if (auto dropped = drop_stash_entry(repo->get(), entry->id, *run_lock); dropped) {
        if (marked) {
            unmark_completed(git_dir, entry->id);
        }
    } else {
        report::Line warning = line.add_line("Could not drop stash entry");
        warning.append_output(fmt::format("{}\n\nFind {} in `git stash list` and drop that entry.\n",
                                          dropped.error().to_string(), shown));
        warning.set_state(report::LineState::WARN);
    }
    line.set_message(fmt::format("Recovered from stash {}", shown));
    line.set_state(report::LineState::COMPLETED);
    return {};
}

void warn_about_interrupted_run(git_repository* repo, const report::Line& parent) {
    // While a run is in progress, its backup entry is that run's own and not an interrupted one.
    if (run_in_progress(git_repository_path(repo))) {
        return;  // its entry is that run's own
    }
    auto entries = stash_entries(repo);
    if (!entries) {
        // A stash that cannot be read gives no warning and no error.
        return;
    }
    const std::string worktree = worktree_name(repo);
    const auto completed = completed_backups(git_repository_path(repo));
    // Only the first unfinished backup of this working tree, in stash order, is warned about.
    for (const auto& entry : *entries) {
        if (entry.subject == backup_subject && entry.worktree == worktree &&
            !completed.contains(git_oid_tostr_s(&entry.id))) {
            const std::string shown = git::stash_id_text(repo, entry.id);
            parent
                .add_line(fmt::format("Stash {} holds the backup of a run interrupted {}; put it back with "
                                      "`frondelle recover {}`",
                                      shown, age_text(entry.time), shown))
                .set_state(report::LineState::WARN);
            return;
        }
    }
}

}  // namespace workflow

namespace workflow {

// If the repository cannot be opened from the current directory, nothing is shown.
void warn_about_interrupted_run_here(const report::Line& parent) {
    if (auto repo = git::open_from_current_dir()) {
        warn_about_interrupted_run(repo->get(), parent);
    }
}

}  // namespace workflow
