#include "workflow/backup.hpp"

#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/index_update.hpp"
#include "git/repository.hpp"
#include "git/signature.hpp"
#include "git/stash.hpp"
#include "git/tree_edit.hpp"
#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "workflow/capture.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

namespace workflow {
namespace {

constexpr const char* index_message = "frondelle: index state";
constexpr const char* untracked_message = "untracked files";
constexpr const char* empty_base_message = "frondelle: empty base";

// When checking out the captured blob would not reproduce the file byte for byte, the raw bytes
// as a blob of their own; nullopt when it would.
util::Result<std::optional<git_oid>> exact_bytes(git_repository* repo, const git::Conversions& conversions,
                                                 const std::filesystem::path& work_dir, const git::Entry& entry) {
    if (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
        return std::optional<git_oid>();
    }
    auto fail = [&](util::Error cause) {
        return util::fail(workflow_path_error(WorkflowError::Capture, entry.path, std::move(cause)));
    };
    // Without any conversion the blob holds the file's bytes as they are: nothing to compare,
    // and no second read of the file.
    auto converted = conversions.converts(repo, entry.path);
    if (!converted) {
        return fail(converted.error());
    }
    if (!*converted) {
        return std::optional<git_oid>();
    }
    auto raw = util::read_file(work_dir / std::filesystem::path(entry.path));
    if (!raw) {
        return util::fail(workflow_path_error(WorkflowError::FileRead, entry.path, raw.error()));
    }
    auto checked_out = git::blob_to_worktree(repo, entry.id, entry.path);
    if (!checked_out) {
        return fail(checked_out.error());
    }
    if (*checked_out == *raw) {
        return std::optional<git_oid>();
    }
    git_oid id{};
    if (const int rc = git_blob_create_from_buffer(&id, repo, raw->data(), raw->size()); rc < 0) {
        return fail(git::last_error(rc));
    }
    return std::optional<git_oid>(id);
}

bool is_regular_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// The base of an entry: HEAD's commit and tree, or a parentless commit on the empty tree when
// HEAD has no commit yet.
struct Base {
    git_oid commit{};
    git::Tree tree;  // empty for the empty tree
};

util::Result<Base> resolve_base(git_repository* repo, const git_signature* sig) {
    Base base;
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{commit}") == 0) {
        git::Object head(raw);
        base.commit = *git_object_id(head.get());
        git_tree* tree = nullptr;
        if (const int rc = git_commit_tree(&tree, reinterpret_cast<git_commit*>(head.get())); rc < 0) {
            return util::fail(workflow_error(WorkflowError::TreeDecode, git::last_error(rc)));
        }
        base.tree.reset(tree);
        return base;
    }
    auto empty = git::write_empty_tree(repo);
    if (!empty) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, empty.error()));
    }
    auto commit = git::write_commit(repo, sig, empty_base_message, *empty, {});
    if (!commit) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, commit.error()));
    }
    base.commit = *commit;
    return base;
}

// What an entry holds beyond its base and index state.
struct EntryContent {
    std::vector<util::RepoPath> removals;        // tracked paths missing from the working tree
    std::vector<git::Entry> tracked;             // dirty tracked files as captured
    std::vector<git::Entry> untracked;           // untracked files as captured
    std::map<util::RepoPath, git_oid> exact;     // bytes that checking out would not give back
    std::map<util::RepoPath, mode_t> permissions;  // bits that are not the usual ones
    std::vector<git::Entry> unmerged;              // the stages of conflicts, as "<stage>/<path>"
};

util::Result<git_oid> tree_of_commit(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &commit_id); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    const git::Commit commit(raw);
    return *git_commit_tree_id(commit.get());
}

std::string message_of(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &commit_id) != 0) {
        return {};
    }
    const git::Commit commit(raw);
    const char* message = git_commit_message_raw(commit.get());
    return message != nullptr ? message : "";
}

// The newest stash entry when it has `message`, the tree `work_tree` and parents with the trees
// of `parents` after the first: the same changes, saved before.
std::optional<git_oid> newest_identical_entry(git_repository* repo, std::string_view message, const git_oid& work_tree,
                                              const std::vector<git_oid>& parents) {
    git_oid newest{};
    if (git_reference_name_to_id(&newest, repo, git::stash_ref) != 0) {
        return std::nullopt;
    }
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &newest) != 0) {
        return std::nullopt;
    }
    const git::Commit commit(raw);
    const char* raw_message = git_commit_message_raw(commit.get());
    if (raw_message == nullptr || message != raw_message || git_commit_parentcount(commit.get()) != parents.size() ||
        git_oid_equal(git_commit_tree_id(commit.get()), &work_tree) == 0 ||
        git_oid_equal(git_commit_parent_id(commit.get(), 0), &parents[0]) == 0) {
        return std::nullopt;
    }
    for (unsigned i = 1; i < parents.size(); ++i) {
        auto theirs = tree_of_commit(repo, *git_commit_parent_id(commit.get(), i));
        auto ours = tree_of_commit(repo, parents[i]);
        if (!theirs || !ours || git_oid_equal(&*theirs, &*ours) == 0) {
            return std::nullopt;
        }
        // Extra parents are told apart by their messages, and run records that differ in their
        // permission bits only differ there.
        if (i >= 3 && message_of(repo, *git_commit_parent_id(commit.get(), i)) != message_of(repo, parents[i])) {
            return std::nullopt;
        }
    }
    return newest;
}

// Writes the entry's commits on `index_tree` and puts the entry on the stash with `subject`.
util::Result<git_oid> write_entry(git_repository* repo, const git_signature* sig, const Base& base,
                                  const git_oid& index_tree_id, const EntryContent& content, std::string_view subject) {
    auto index_commit = git::write_commit(repo, sig, index_message, index_tree_id, {base.commit});
    if (!index_commit) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, index_commit.error()));
    }
    // Working-tree state, built the way git's own stash builds it: on the index state, so that a
    // file staged and left alone comes back from `git stash apply --index` with its staged
    // content, with every dirty file as captured and every missing file removed.
    auto index_tree = git::lookup_tree(repo, index_tree_id);
    if (!index_tree) {
        return util::fail(workflow_error(WorkflowError::TreeEditInit, tree_edit_error(index_tree.error())));
    }
    auto work_tree_id = git::edit_tree(repo, index_tree->get(), content.removals, content.tracked);
    if (!work_tree_id) {
        return util::fail(tree_edit_error, work_tree_id);
    }
    std::vector<git_oid> parents{base.commit, *index_commit};
    // A parentless commit of `entries` with `message`, as the entry's next parent.
    auto add_parent = [&](std::string_view message, const std::vector<git::Entry>& entries) -> util::Result<void> {
        auto tree = git::edit_tree(repo, nullptr, {}, entries);
        if (!tree) {
            return util::fail(tree_edit_error, tree);
        }
        auto commit = git::write_commit(repo, sig, std::string(message).c_str(), *tree, {});
        if (!commit) {
            return util::fail(workflow_error(WorkflowError::ObjectWrite, commit.error()));
        }
        parents.push_back(*commit);
        return {};
    };
    // git takes a third parent for the untracked files; the run record and the stages of
    // conflicts, when there is anything to record, come after an untracked commit that may be empty.
    const std::string worktree = worktree_name(repo);
    const bool record = needs_record(worktree, content.permissions, content.exact.size());
    if (!content.untracked.empty() || record || !content.unmerged.empty()) {
        if (auto added = add_parent(untracked_message, content.untracked); !added) {
            return util::fail(added.error());
        }
    }
    if (record) {
        std::vector<git::Entry> blobs;
        for (const auto& [path, id] : content.exact) {
            blobs.push_back(git::Entry{path, id, GIT_FILEMODE_BLOB});
        }
        if (auto added = add_parent(record_message(worktree, content.permissions), blobs); !added) {
            return util::fail(added.error());
        }
    }
    if (!content.unmerged.empty()) {
        if (auto added = add_parent(unmerged_message, content.unmerged); !added) {
            return util::fail(added.error());
        }
    }
    // Exactly the subject: scripts that look for our entries compare the whole message.
    const std::string message(subject);
    // A failing run that is tried again and again would save the same changes each time: the
    // newest entry already holding them is used instead of a copy.
    if (subject == saved_subject) {
        if (auto same = newest_identical_entry(repo, message, *work_tree_id, parents)) {
            return *same;
        }
    }
    auto entry = git::write_commit(repo, sig, message.c_str(), *work_tree_id, parents);
    if (!entry) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, entry.error()));
    }
    util::checkpoint("backup-written");
    if (auto pushed = git::push_stash(repo, *entry, sig, subject); !pushed) {
        return util::fail(workflow_error(WorkflowError::RefWrite, pushed.error()));
    }
    return *entry;
}

// Records, as "<dir>/", the bits of each directory above the untracked file `path` whose bits
// are not the usual 0755: hiding the file may remove a directory it leaves empty, and the one
// made again when the file comes back must protect it as the old one did.
void note_directory_permissions(const std::filesystem::path& work_dir, const util::RepoPath& path,
                                std::map<util::RepoPath, mode_t>& permissions) {
    for (auto slash = path.find('/'); slash != util::RepoPath::npos; slash = path.find('/', slash + 1)) {
        util::RepoPath dir = path.substr(0, slash + 1);
        if (permissions.contains(dir)) {
            continue;
        }
        struct stat st{};
        if (::lstat((work_dir / std::filesystem::path(path.substr(0, slash))).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0755) {
            permissions.emplace(std::move(dir), st.st_mode & 07777);
        }
    }
}

// The stages of every conflict in `index`, each at "<stage>/<path>": the index state's tree cannot
// hold them, and a revert puts them back from here.
std::vector<git::Entry> unmerged_stages(const git::IndexFile& index) {
    std::vector<git::Entry> stages;
    for (const git::IndexEntry& entry : index.entries()) {
        if (entry.stage() != 0) {
            stages.push_back(git::Entry{fmt::format("{}/{}", entry.stage(), index.path(entry)), entry.id, entry.mode});
        }
    }
    return stages;
}

// Records the permission bits of the file at `path` when they are not the usual ones for `mode`.
void note_permissions(const std::filesystem::path& work_dir, const util::RepoPath& path, std::uint32_t mode,
                      std::map<util::RepoPath, mode_t>& permissions) {
    if (!is_regular_mode(mode)) {
        return;
    }
    struct stat st{};
    if (::lstat((work_dir / std::filesystem::path(path)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) != usual_permissions(mode)) {
        permissions[path] = st.st_mode & 07777;
    }
}

// The index state: the tree `git write-tree` would make of the index, taken from its cache tree
// wherever that is valid, so that only the directories of staged changes are written. An index
// with a conflict makes no tree; then the base with every staged change of the selection applied
// stands in. Intent-to-add entries are left out, as git leaves them out of every tree it writes.
util::Result<git_oid> index_state_tree(git_repository* repo, const git::IndexFile& index, const Base& base,
                                       const selection::FileSelection& selection) {
    auto tree = git::index_tree(repo, index, git::TreeWrite::Objects);
    if (tree) {
        return *tree;
    }
    if (!tree.error().is(git::IndexTreeError::Unmerged)) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, tree.error()));
    }
    std::vector<util::RepoPath> removals;
    std::vector<git::Entry> inserts;
    for (const auto& change : selection.changes) {
        if (change.kind == selection::IndexChange::Kind::Deleted) {
            removals.push_back(change.path);
            continue;
        }
        if (!git::is_entry_mode(change.mode)) {
            continue;
        }
        if (const auto found = index.find(change.path); found && index[*found].is_intent_to_add()) {
            continue;
        }
        inserts.push_back(git::Entry{change.path, change.id, change.mode});
    }
    auto edited = git::edit_tree(repo, base.tree.get(), removals, inserts);
    if (!edited) {
        return util::fail(tree_edit_error(edited.error()));
    }
    return *edited;
}

}  // namespace

util::Result<BackupGuard> back_up(git_repository* repo, const std::filesystem::path& work_dir,
                                  const selection::FileSelection& selection, StashScope scope,
                                  const report::Line& parent, const RunLock& run_lock) {
    Backup backup;
    backup.repository = repo;
    backup.work_dir = work_dir;
    backup.modified = selection.modified;
    backup.deleted = selection.deleted;
    backup.untracked = selection.untracked;
    RunPlan plan;
    plan.lint_paths = selection.paths;
    plan.beyond_partial = scope != StashScope::Partial;

    std::set<util::RepoPath> staged;
    for (const auto& change : selection.changes) {
        staged.insert(change.path);
    }

    // The index the selection read a moment ago (read again when it kept none): what the backup
    // records and what hiding shows.
    // The selection lent its index's attributes to the library already; only an index read here
    // needs lending, and walking every entry again for them would be the same work twice.
    if (selection.index) {
        plan.index = selection.index;
    } else {
        auto read = git::read_index(repo);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::IndexRead, read.error()));
        }
        plan.index = std::make_shared<git::IndexFile>(std::move(*read));
        if (auto lent = git::lend_attributes(repo, *plan.index); !lent) {
            return util::fail(workflow_error(WorkflowError::IndexRead, lent.error()));
        }
    }
    const git::IndexFile& index = *plan.index;
    auto settings = git::read_stat_options(repo);
    if (!settings) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, settings.error()));
    }
    // An untracked attribute file applies too, and only the index's are looked at in deciding.
    const bool untracked_attributes = std::ranges::any_of(selection.untracked, [](const util::RepoPath& path) {
        return path == ".gitattributes" || path.ends_with("/.gitattributes");
    });
    if (!untracked_attributes) {
        auto conversions = git::Conversions::decide(repo, index, work_dir);
        if (!conversions) {
            return util::fail(workflow_error(WorkflowError::FilterPipeline, conversions.error()));
        }
        plan.conversions = *conversions;
    }
    const git::Conversions& conversions = plan.conversions;

    auto index_mode = [&](const util::RepoPath& path) -> std::uint32_t {
        const auto found = index.find(path);
        return found ? index[*found].mode : 0;
    };

    EntryContent content;
    // Captures `path` and, when checking the blob out again would not give back the same bytes,
    // keeps those bytes too; notes permission bits that are not the usual ones.
    auto capture_exactly = [&](const util::RepoPath& path, std::uint32_t mode) -> util::Result<git::Entry> {
        auto entry = capture(repo, work_dir, path, *settings, mode, conversions);
        if (!entry) {
            return util::fail(entry.error());
        }
        auto exact = exact_bytes(repo, conversions, work_dir, *entry);
        if (!exact) {
            return util::fail(exact.error());
        }
        if (*exact) {
            content.exact[path] = **exact;
        }
        note_permissions(work_dir, path, entry->mode, content.permissions);
        return entry;
    };
    for (const auto& path : selection.modified) {
        auto entry = capture_exactly(path, index_mode(path));
        if (!entry) {
            return util::fail(entry.error());
        }
        content.tracked.push_back(std::move(*entry));
        if (plan.beyond_partial || staged.contains(path)) {
            plan.hidden_modified.insert(path);
        }
    }
    for (const auto& path : selection.untracked) {
        auto entry = capture_exactly(path, 0);
        if (!entry) {
            return util::fail(entry.error());
        }
        content.untracked.push_back(std::move(*entry));
        note_directory_permissions(work_dir, path, content.permissions);
    }
    for (const auto& path : selection.deleted) {
        if (util::occupied(work_dir, path)) {
            plan.occupied.insert(path);
        } else if (plan.beyond_partial || staged.contains(path)) {
            plan.hidden_deleted.insert(path);
        }
    }
    // The bits of the linted files too: a command may replace a file by one with other bits.
    for (const auto& path : selection.paths) {
        if (!content.permissions.contains(path)) {
            note_permissions(work_dir, path, index_mode(path), content.permissions);
        }
    }
    backup.permissions = content.permissions;
    content.unmerged = unmerged_stages(index);
    if (content.tracked.empty() && plan.hidden_deleted.empty() && content.untracked.empty()) {
        return BackupGuard(std::move(backup), std::move(plan), parent, run_lock);
    }

    report::Line line = parent.add_line("Backing up working tree");
    line.set_state(report::LineState::STARTED);
    auto failed = [&line](util::Error error) {
        line.set_state(report::LineState::FAILED);
        return util::fail(std::move(error));
    };

    auto signature = git::resolve_committer(repo);
    if (!signature) {
        return failed(committer_error(signature.error()));
    }
    const git_signature* sig = signature->get();
    auto base = resolve_base(repo, sig);
    if (!base) {
        return failed(base.error());
    }

    auto index_tree_id = index_state_tree(repo, index, *base, selection);
    if (!index_tree_id) {
        return failed(index_tree_id.error());
    }
    content.removals.assign(selection.deleted.begin(), selection.deleted.end());
    auto entry = write_entry(repo, sig, *base, *index_tree_id, content, backup_subject);
    if (!entry) {
        return failed(entry.error());
    }
    backup.entry = *entry;
    line.set_message(fmt::format("Backed up working tree in stash {}", git::stash_id_text(repo, *entry)));
    line.set_state(report::LineState::COMPLETED);
    util::checkpoint("backed-up");
    return BackupGuard(std::move(backup), std::move(plan), parent, run_lock);
}

util::Result<git_oid> save_changes(git_repository* repo, const std::filesystem::path& work_dir,
                                   const std::vector<util::RepoPath>& paths) {
    auto signature = git::resolve_committer(repo);
    if (!signature) {
        return util::fail(committer_error, signature);
    }
    const git_signature* sig = signature->get();
    auto settings = git::read_stat_options(repo);
    if (!settings) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, settings.error()));
    }
    auto index = git::read_index(repo);
    if (!index) {
        return util::fail(workflow_error(WorkflowError::IndexRead, index.error()));
    }
    auto base = resolve_base(repo, sig);
    if (!base) {
        return util::fail(base.error());
    }
    // The index as it is now, so that what is staged at this moment is kept as well; with
    // unmerged entries it has no tree, and the base stands in.
    auto index_tree = git::index_tree(repo, *index, git::TreeWrite::Objects);
    if (!index_tree) {
        if (!index_tree.error().is(git::IndexTreeError::Unmerged)) {
            return util::fail(workflow_error(WorkflowError::ObjectWrite, index_tree.error()));
        }
        auto fallback = base->tree ? util::Result<git_oid>(*git_tree_id(base->tree.get())) : git::write_empty_tree(repo);
        if (!fallback) {
            return util::fail(workflow_error(WorkflowError::ObjectWrite, fallback.error()));
        }
        index_tree = *fallback;
    }
    EntryContent content;
    for (const auto& path : paths) {
        const auto entry = index->find(path);
        auto captured = capture(repo, work_dir, path, *settings, entry ? (*index)[*entry].mode : 0);
        if (!captured) {
            return util::fail(captured.error());
        }
        auto exact = exact_bytes(repo, git::Conversions::look_up_each(), work_dir, *captured);
        if (!exact) {
            return util::fail(exact.error());
        }
        if (*exact) {
            content.exact[path] = **exact;
        }
        note_permissions(work_dir, path, captured->mode, content.permissions);
        (entry ? content.tracked : content.untracked).push_back(std::move(*captured));
    }
    return write_entry(repo, sig, *base, *index_tree, content, saved_subject);
}

util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& id, const RunLock& run_lock) {
    const auto journal = [&](const std::filesystem::path& lock_file) { run_lock.journal_lock_file(lock_file); };
    if (auto dropped = git::drop_stash_entry(repo, id, journal); !dropped) {
        return util::fail(stash_drop_error, dropped);
    }
    return {};
}

}  // namespace workflow
