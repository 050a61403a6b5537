#include "selection/modes.hpp"

#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "selection/file_selection.hpp"
#include "selection/worktree_scan.hpp"

#include <fmt/format.h>

#include <utility>

namespace selection {
namespace {

// HEAD's tree, or null on an unborn branch (everything in the index is then added).
util::Result<git::Tree> head_tree(git_repository* repo) {
    const int unborn = git_repository_head_unborn(repo);
    if (unborn < 0) {
        return util::fail(git::call_failed("failed to resolve HEAD", unborn));
    }
    if (unborn == 1) {
        return git::Tree();
    }
    git_object* raw = nullptr;
    if (const int rc = git_revparse_single(&raw, repo, "HEAD^{tree}"); rc < 0) {
        return util::fail(git::call_failed("failed to resolve HEAD", rc));
    }
    return git::Tree(reinterpret_cast<git_tree*>(raw));
}

util::Result<void> add_staged_changes(git_repository* repo, git_index* index, FileSelection& out) {
    auto tree = head_tree(repo);
    if (!tree) {
        return util::fail(tree.error());
    }
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // A file that became a link (or the reverse) is one modification, not a deletion and an
    // addition of the same path.
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw, repo, tree->get(), index, &options); rc < 0) {
        return util::fail(git::call_failed("failed to compare HEAD with the index", rc));
    }
    git::Diff diff(raw);

    const std::size_t count = git_diff_num_deltas(diff.get());
    out.changes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta& delta = *git_diff_get_delta(diff.get(), i);
        IndexChange change;
        switch (delta.status) {
        case GIT_DELTA_ADDED:
            change.kind = IndexChange::Kind::Added;
            break;
        case GIT_DELTA_DELETED:
            change.kind = IndexChange::Kind::Deleted;
            break;
        case GIT_DELTA_MODIFIED:
        case GIT_DELTA_TYPECHANGE:
            change.kind = IndexChange::Kind::Modified;
            break;
        case GIT_DELTA_CONFLICTED:
            // Unmerged stages: a change of what HEAD has, or an addition when HEAD has nothing.
            change.kind = delta.old_file.mode != 0 ? IndexChange::Kind::Modified : IndexChange::Kind::Added;
            break;
        default:
            continue;
        }
        if (change.kind == IndexChange::Kind::Deleted) {
            change.path = delta.old_file.path;
            change.mode = delta.old_file.mode;
            change.id = delta.old_file.id;
            out.changes.push_back(std::move(change));
            continue;
        }
        change.path = delta.new_file.path;
        const git_index_entry* entry = find_entry(index, delta.new_file.path, &change.entry_position);
        if (entry == nullptr) {
            return util::fail(util::Error(fmt::format("{} is not in the index", change.path)));
        }
        change.mode = entry->mode;
        change.id = entry->id;
        if (change.kind == IndexChange::Kind::Modified) {
            change.previous_mode = delta.old_file.mode;
            change.previous_id = delta.old_file.id;
        }
        // An intent-to-add entry stages nothing yet (git leaves it out of the commit), so there
        // is nothing of it to lint, and a fix to it could not be staged.
        const bool intent_to_add = (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0;
        if (git::is_blob_mode(entry->mode) && !skips_worktree(*entry) && !intent_to_add) {
            out.paths.insert(change.path);
        }
        out.changes.push_back(std::move(change));
    }
    return {};
}

}  // namespace

util::Result<FileSelection> select_staged(git_repository* repo, const std::filesystem::path& work_dir,
                                          bool include_untracked) {
    auto index = load_index(repo);
    if (!index) {
        return util::fail(status_error, index);
    }
    // The working tree is examined on other threads while HEAD is compared with the index here.
    auto worktree = WorktreeComparison::start(repo, index->get(), work_dir);
    if (!worktree) {
        return util::fail(status_error, worktree);
    }
    FileSelection out;
    if (auto staged = add_staged_changes(repo, index->get(), out); !staged) {
        return util::fail(status_error, staged);
    }
    auto differences = worktree->finish();
    if (!differences) {
        return util::fail(status_error, differences);
    }
    for (const auto& d : *differences) {
        if (d.state != WorktreeState::Conflicted && git::is_gitlink(d.entry->mode)) {
            continue;
        }
        (d.state == WorktreeState::Deleted ? out.deleted : out.modified).insert(d.entry->path);
    }
    if (include_untracked) {
        // Pairing a missing tracked file with an untracked one as a rename cannot change either
        // set (the source stays deleted, the destination untracked), so no pairing is done.
        auto untracked = list_untracked(repo, index->get(), work_dir);
        if (!untracked) {
            return util::fail(status_error, untracked);
        }
        for (auto& file : *untracked) {
            out.untracked.insert(std::move(file.path));
        }
    }
    return out;
}

}  // namespace selection
