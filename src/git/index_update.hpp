#pragma once

#include "git/index/index_file.hpp"
#include "git/index/lock_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace git {

// The repository's index (the file `GIT_INDEX_FILE` names, when it is set) as its file holds it
// now, in whatever form git wrote it. Error: IndexFile::read's.
util::Result<IndexFile> read_index(git_repository* repo);

// Gives the library an index of its own, in memory, with the `.gitattributes` entries of `index`:
// the library reads attributes from the index, and cannot read every index git writes (a split
// or a sparse index), while it needs nothing else from it once the files are selected.
// Error: the library's.
util::Result<void> lend_attributes(git_repository* repo, const IndexFile& index);

// Whether `index` holds exactly HEAD's tree (the empty tree on an unborn branch): a commit of it
// would be empty. An index with a conflict never does. Error: the library's.
util::Result<bool> matches_head(git_repository* repo, const IndexFile& index);

// Why an index update failed; every error of IndexUpdate carries one.
enum class IndexUpdateError : std::uint8_t {
    Lock,   // the index is locked: the message is the lock's own ("Unable to create '…': File exists")
    Read,   // the index could not be read
    Write,  // the edited index could not be written or put in place
};

// git's lock protocol for one update of the repository's index (the file `GIT_INDEX_FILE` names,
// when it is set): lock, read, edit, write, rename, with the lock held from the read to the
// rename, so that no other git process can slip a change in between. Taking the lock never waits.
// The index is written as git writes it: in its version, a split index split, a sparse index
// sparse, with the untracked cache and the file-system monitor data kept. Dropped without
// commit(), the lock goes and the index stays as it was. Move-only.
class [[nodiscard]] IndexUpdate {
public:
    // `lock_taken` hears of the lock file as soon as it exists. `known` is the index as read a
    // moment ago: while the file is still the one it was read from, the update edits that object
    // instead of reading the file a second time (and holding it twice); otherwise the file is read.
    static util::Result<IndexUpdate> begin(git_repository* repo, const LockTaken& lock_taken,
                                           std::shared_ptr<IndexFile> known = {});

    // The index as its file held it when the lock was taken, with the edits once made: after
    // commit(), what the file holds (up to entries smudged as racily clean in the file, which
    // are racily clean by the same rule here).
    const IndexFile& index() const { return *m_index; }
    std::shared_ptr<IndexFile> shared_index() const { return m_index; }

    // The index file's modification time when the update began (zero when there is no file yet):
    // an entry recorded in that second may be racily clean.
    const struct timespec& index_mtime() const { return m_mtime; }

    // Applies `changes` (at most one per path) to the index in memory. Nothing is written before
    // commit(); dropping the update instead leaves the index as it was.
    void edit(std::vector<EntryChange> changes) { m_index->apply(std::move(changes)); }

    // Writes the index into the lock file and renames it into place. Once only.
    util::Result<void> commit();

private:
    IndexUpdate(git_repository* repo, LockFile lock, std::shared_ptr<IndexFile> index)
        : m_repo(repo), m_lock(std::move(lock)), m_index(std::move(index)), m_mtime(m_index->mtime()) {}

    git_repository* m_repo;
    std::optional<LockFile> m_lock;
    std::shared_ptr<IndexFile> m_index;
    struct timespec m_mtime;
};

}  // namespace git
