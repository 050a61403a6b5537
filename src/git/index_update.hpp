#pragma once

#include "git/lock_file.hpp"
#include "git/owners.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace git {

// Whether `index` holds exactly HEAD's tree (the empty tree on an unborn branch): a commit of it
// would be empty. Error: the library's.
util::Result<bool> matches_head(git_repository* repo, git_index* index);

// Why an index update failed; every error of IndexUpdate carries one.
enum class IndexUpdateError : std::uint8_t {
    Lock,   // the index is locked: the message is the lock's own ("Unable to create '…': File exists")
    Read,   // the index could not be read
    Copy,   // the index could not be copied into the lock file
    Write,  // the edited index could not be written or put in place
};

// One change of the index: the new entry at `path`, or none to remove the path.
struct IndexEdit {
    util::RepoPath path;
    std::optional<git_index_entry> entry;  // its `path` is ignored: `path` above names it
};

// git's lock protocol for one update of the repository's index (the file `GIT_INDEX_FILE` names,
// when it is set): lock, read, edit, write, rename, with the lock held from the read to the
// rename, so that no other git process can slip a change in between. Taking the lock never waits.
// Dropped without commit(), the lock goes and the index stays as it was. Move-only.
class [[nodiscard]] IndexUpdate {
public:
    // `lock_taken` hears of the lock file as soon as it exists.
    static util::Result<IndexUpdate> begin(git_repository* repo, const LockTaken& lock_taken);

    // The repository's own index as the file holds it now, for deciding what to change. It was
    // loaded when the repository was first asked for it, and is parsed again only when another
    // process changed the file since: most runs change nothing, and then nothing is parsed twice.
    git_index* index() const { return m_index.get(); }

    // The index file's modification time when the update began (zero when there is no file yet):
    // an entry recorded in that second may be racily clean.
    const struct timespec& index_mtime() const { return m_index_mtime; }

    // Applies `edits` to a copy of the index inside the lock file, which keeps every entry and
    // extension git wrote that the edits do not touch (a changed path also leaves the cached-tree
    // extension). Returns the edited copy, for a last look before commit(); dropping the update
    // instead leaves the index as it was. Once only.
    util::Result<git_index*> edit(std::vector<IndexEdit> edits);

    // Writes the edited copy and renames the lock file into place. index() reads the new file
    // afterwards.
    util::Result<void> commit();

private:
    IndexUpdate(LockFile lock, Index index, bool index_exists, struct timespec index_mtime)
        : m_lock(std::move(lock)),
          m_index(std::move(index)),
          m_index_exists(index_exists),
          m_index_mtime(index_mtime) {}

    LockFile m_lock;
    Index m_index;
    Index m_copy;  // the edited copy inside the lock file
    bool m_index_exists;
    struct timespec m_index_mtime;
};

}  // namespace git
