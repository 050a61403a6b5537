#pragma once

#include "git/index/index_file.hpp"
#include "git/stat_data.hpp"
#include "util/repo_path.hpp"
#include "util/directory_stack.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selection {

// How a tracked path's working-tree file differs from its index entry.
enum class WorktreeState : std::uint8_t {
    Deleted,      // nothing there, a directory, or reached through a symbolic link
    TypeChanged,  // a file became a link or the reverse (or something else entirely)
    Modified,     // content or executable bit, or an intent-to-add entry
    Conflicted,   // the path has unmerged stages
};

struct WorktreeDifference {
    std::size_t position = 0;                // of the entry in the index
    const git::IndexEntry* entry = nullptr;  // for a conflict: the path's first stage
    std::string_view path;                   // the entry's path, held by the index
    WorktreeState state = WorktreeState::Modified;
    std::uint32_t worktree_mode = 0;  // the mode the file has now; 0 when missing or not a file
};

// Compares every index entry with the file at its path, as `git status` does: entries whose stat
// data still match (and are not racy) are clean, the others are hashed through the to-git
// conversion and compared by id. Submodules are not examined, and skip-worktree entries (sparse
// directories among them) are taken as unchanged, as git takes them.
//
// The file-system part runs on worker threads while the caller goes on. `finish` collects it and
// hashes the candidates: on worker threads wherever no conversion applies, on the calling thread
// (which alone may use the repository object) where one does. Every entry whose content turns out
// unchanged gets its fresh stat data in the index (IndexFile::refresh), as git refreshes it; the
// index file itself is not written here. The index and the repository must outlive the
// comparison, and the index must not change until `finish` returns.
//
// With a file-system monitor configured (core.fsmonitor), `start` first asks it what changed,
// and only the entries it does not vouch for are looked at; those found clean get the valid bit
// and the monitor's new token is recorded in the index, as git records them.
class WorktreeComparison {
public:
    static util::Result<WorktreeComparison> start(git_repository* repo, git::IndexFile& index,
                                                  const std::filesystem::path& work_dir);

    WorktreeComparison(WorktreeComparison&&) noexcept;
    WorktreeComparison& operator=(WorktreeComparison&&) noexcept;
    ~WorktreeComparison();

    // The differences in index order, one per path. The entries at the positions `look_anyway`
    // are looked at even where a bit vouches for them (assume-unchanged, the monitor's valid
    // bit): such a bit may spare a look in a status, but what a run stages and what its commands
    // are given must be what is on disk.
    util::Result<std::vector<WorktreeDifference>> finish(std::span<const std::size_t> look_anyway = {});

    // After finish: how many entries were found unchanged with other stat data, or racily clean.
    std::size_t refreshed() const;
    // After finish: whether git would write the index now (refreshed stat data, or the
    // monitor's data changed as git counts a change).
    bool index_changed() const;

private:
    struct State;
    explicit WorktreeComparison(std::unique_ptr<State> state);
    void mark_clean_entries(const std::vector<WorktreeDifference>& differences);
    std::unique_ptr<State> m_state;
};

// Runs `fn(begin, end)` over slices of [0, count) on a few threads, each slice at least
// `min_slice` long (inline when the range is small); returns once every slice is done.
void for_each_slice(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn,
                    std::size_t min_slice = 2048);

// The working tree's root, opened to look up paths below it (see DirectoryStack).
util::Result<util::UniqueFd> open_root(const std::filesystem::path& work_dir);

// Paths below the working tree, looked at without going through a symbolic link.
using DirectoryStack = util::DirectoryStack;

}  // namespace selection
