#include "git/index_update.hpp"

#include "git/error.hpp"
#include "git/repository.hpp"
#include "util/io.hpp"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <string_view>

namespace git {
namespace {

// An index with no entries, as git writes it: "DIRC", version 2, zero entries, then the SHA-1 of
// those twelve bytes. libgit2 refuses a zero-length file.
constexpr unsigned char empty_index[] = {
    'D',  'I',  'R',  'C',  0,    0,    0,    2,    0,    0,    0,    0,    0x39, 0xd8, 0x90, 0x13,
    0x9e, 0xe5, 0x35, 0x6c, 0x7e, 0xf5, 0x72, 0x21, 0x6c, 0xeb, 0xcd, 0x27, 0xaa, 0x41, 0xf9, 0xdf,
};

}  // namespace

util::Result<bool> matches_head(git_repository* repo, git_index* index) {
    Tree head;
    const int unborn = git_repository_head_unborn(repo);
    if (unborn < 0) {
        return util::fail(last_error(unborn));
    }
    if (unborn == 0) {
        git_object* raw_tree = nullptr;
        if (const int rc = git_revparse_single(&raw_tree, repo, "HEAD^{tree}"); rc < 0) {
            return util::fail(last_error(rc));
        }
        head = Tree(reinterpret_cast<git_tree*>(raw_tree));
    }
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    git_diff* raw_diff = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw_diff, repo, head.get(), index, &options); rc < 0) {
        return util::fail(last_error(rc));
    }
    const Diff diff(raw_diff);
    return git_diff_num_deltas(diff.get()) == 0;
}

util::Result<IndexUpdate> IndexUpdate::begin(git_repository* repo, const LockTaken& lock_taken) {
    auto index_file = index_path(repo);
    if (!index_file) {
        return util::fail(index_file.error().as(IndexUpdateError::Read));
    }
    auto lock = LockFile::acquire(*index_file);
    if (!lock) {
        return util::fail(lock.error().as(IndexUpdateError::Lock));
    }
    lock_taken(lock->path());
    auto index = current_index(repo);
    if (!index) {
        return util::fail(index.error().as(IndexUpdateError::Read));
    }
    struct timespec index_mtime{};
    bool index_exists = true;
    struct stat st{};
    if (::stat(index_file->c_str(), &st) == 0) {
        index_mtime = st.st_mtim;
    } else if (errno == ENOENT) {
        index_exists = false;
    } else {
        return util::fail(util::errno_error(errno).as(IndexUpdateError::Read));
    }
    return IndexUpdate(std::move(*lock), std::move(*index), index_exists, index_mtime);
}

util::Result<git_index*> IndexUpdate::edit(std::vector<IndexEdit> edits) {
    assert(!m_copy);
    auto read_failed = [](const util::Error& error) { return util::fail(error.as(IndexUpdateError::Read)); };
    auto write_failed = [](const util::Error& error) { return util::fail(error.as(IndexUpdateError::Write)); };
    if (m_index_exists) {
        auto bytes = util::read_file(m_lock.target());
        if (!bytes) {
            return read_failed(bytes.error());
        }
        if (auto written = m_lock.write(*bytes); !written) {
            return util::fail(written.error().as(IndexUpdateError::Copy));
        }
    } else if (auto written = m_lock.write({reinterpret_cast<const char*>(empty_index), sizeof empty_index});
               !written) {
        return util::fail(written.error().as(IndexUpdateError::Copy));
    }
    git_index* raw_copy = nullptr;
    if (const int rc = git_index_open(&raw_copy, m_lock.path().c_str()); rc < 0) {
        return read_failed(last_error(rc));
    }
    Index copy(raw_copy);
    for (auto& change : edits) {
        // Adding or removing also drops the path from the cached-tree extension.
        if (change.entry) {
            change.entry->path = change.path.c_str();
            if (const int rc = git_index_add(copy.get(), &*change.entry); rc < 0) {
                return write_failed(last_error(rc));
            }
        } else if (const int rc = git_index_remove(copy.get(), change.path.c_str(), 0); rc < 0) {
            return write_failed(last_error(rc));
        }
    }
    m_copy = std::move(copy);
    return m_copy.get();
}

util::Result<void> IndexUpdate::commit() {
    assert(m_copy);
    auto write_failed = [](const util::Error& error) { return util::fail(error.as(IndexUpdateError::Write)); };
    // Writes <lock>.lock and renames it onto our lock file, which then becomes the index.
    if (const int rc = git_index_write(m_copy.get()); rc < 0) {
        return write_failed(last_error(rc));
    }
    if (auto committed = m_lock.commit(); !committed) {
        return write_failed(committed.error());
    }
    // The repository's own index object still holds what it read before; what comes after the
    // update compares the working tree against it.
    (void)git_index_read(m_index.get(), 1);
    return {};
}

}  // namespace git
