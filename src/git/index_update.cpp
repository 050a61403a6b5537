/*
 * Works on the repository's index file: reading it, lending its `.gitattributes` entries to
 * libgit2, comparing it with HEAD's tree, and updating it through a lock. `IndexUpdate::begin`
 * takes the lock first and then reads (or reuses) the index under it. Edits apply to that object
 * in memory, and `commit` reads the write options from the configuration and hands the lock to
 * `IndexFile::write`, which writes and renames.
 */
#include "git/index_update.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "git/tree_edit.hpp"
#include "git/index_options.hpp"

#include <git2/sys/repository.h>

#include <cassert>
#include <string>
#include <string_view>

namespace git {

util::Result<IndexFile> read_index(git_repository* repo) {
    auto file = index_path(repo);
    if (!file) {
        return util::fail(file.error());
    }
    // The repository's git directory goes along with the index path for `IndexFile::read`.
    return IndexFile::read(*file, git_repository_path(repo));
}

util::Result<void> lend_attributes(git_repository* repo, const IndexFile& index) {
    git_index* raw = nullptr;
    if (const int rc = git_index_new(&raw); rc < 0) {
        return util::fail(last_error(rc));
    }
    const Index lent(raw);
    constexpr std::string_view name = ".gitattributes";
    for (const IndexEntry& entry : index.entries()) {
        const std::string_view path = index.path(entry);
        // Only stage-0 entries named exactly `.gitattributes` are taken, at the top or after a
        // `/`: `docs/.gitattributes` is kept, while `x.gitattributes` is skipped because its
        // preceding character is `x`.
        if (entry.stage() != 0 || !path.ends_with(name) ||
            (path.size() > name.size() && path[path.size() - name.size() - 1] != '/')) {
            continue;
        }
        // The owned copy gives `c_str()` a terminating NUL, which a `string_view` into the index
        // does not promise.
        const std::string owned(path);
        // Only mode, id and path are filled in; stat data stays zero because attribute lookups
        // read the blob by id.
        git_index_entry copy{};
        copy.mode = entry.mode;
        copy.id = entry.id;
        copy.path = owned.c_str();
        if (const int rc = git_index_add(lent.get(), &copy); rc < 0) {
            return util::fail(last_error(rc));
        }
    }
    // The repository keeps its own reference to the index, so releasing `lent` on return leaves it
    // installed.
    if (const int rc = git_repository_set_index(repo, lent.get()); rc < 0) {
        return util::fail(last_error(rc));
    }
    return {};
}

util::Result<bool> matches_head(git_repository* repo, const IndexFile& index) {
    auto tree = index_tree(repo, index, TreeWrite::IdsOnly);
    if (!tree) {
        if (tree.error().is(IndexTreeError::Unmerged)) {
            return false;
        }
        return util::fail(tree.error());
    }
    git_oid head_tree{};
    // The call gives 1 when unborn, 0 when HEAD has a commit, and a negative value on error.
    const int unborn = git_repository_head_unborn(repo);
    if (unborn < 0) {
        return util::fail(last_error(unborn));
    }
    if (unborn == 0) {
        git_object* raw_tree = nullptr;
        if (const int rc = git_revparse_single(&raw_tree, repo, "HEAD^{tree}"); rc < 0) {
            return util::fail(last_error(rc));
        }
        const Object head(raw_tree);
        head_tree = *git_object_id(head.get());
    } else if (const int rc = git_odb_hash(&head_tree, "", 0, GIT_OBJECT_TREE); rc < 0) {
        return util::fail(last_error(rc));
    }
    return git_oid_equal(&*tree, &head_tree) != 0;
}

util::Result<IndexUpdate> IndexUpdate::begin(git_repository* repo, const LockTaken& lock_taken,
                                             std::shared_ptr<IndexFile> known) {
    auto file = index_path(repo);
    if (!file) {
        return util::fail(file.error().as(IndexUpdateError::Read));
    }
    auto lock = LockFile::acquire(*file);
    if (!lock) {
        return util::fail(lock.error().as(IndexUpdateError::Lock));
    }
    // The callback hears of the lock right after it is created, before the read, which may still
    // fail.
    lock_taken(lock->path());
    // Checked or read under the lock: what we write back is this content with our edits, nothing
    // older.
    if (known && known->is_unchanged_on_disk(*file)) {
        return IndexUpdate(repo, std::move(*lock), std::move(known));
    }
    auto index = IndexFile::read(*file, git_repository_path(repo));
    if (!index) {
        return util::fail(index.error().as(IndexUpdateError::Read));
    }
    return IndexUpdate(repo, std::move(*lock), std::make_shared<IndexFile>(std::move(*index)));
}

util::Result<void> IndexUpdate::commit() {
    assert(m_lock);
    auto write_failed = [](const util::Error& error) { return util::fail(error.as(IndexUpdateError::Write)); };
    // The options are read while `m_lock` still holds the lock, so a configuration error leaves
    // the update droppable, and dropping it releases the lock.
    auto options = write_options_from(m_repo, m_index->size());
    if (!options) {
        return write_failed(options.error());
    }
    // Moving the lock out and resetting it makes a second `commit` trip the assert, even when this
    // write fails.
    LockFile lock = std::move(*m_lock);
    m_lock.reset();
    if (auto written = m_index->write(std::move(lock), *options); !written) {
        return write_failed(written.error());
    }
    return {};
}

}  // namespace git
