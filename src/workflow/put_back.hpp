#pragma once

#include "git/convert.hpp"
#include "git/index/index_file.hpp"
#include "git/owners.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"
#include "workflow/worktree_files.hpp"

#include <git2.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace workflow {

// What one path of the working tree must hold once a run is undone or finished.
struct WorktreeTarget {
    enum class Kind : std::uint8_t {
        Absent,  // no file or link at the path (a directory there is someone else's and stays)
        Blob,    // the blob `id`, converted to working-tree form for the path
        Bytes,   // exactly `bytes`
    };
    Kind kind = Kind::Absent;
    util::RepoPath path;
    git_oid id{};
    std::uint32_t filemode = 0;  // Blob, Bytes: 100644, 100755, 120000 (Blob only) or 160000
    std::string bytes;
    // The permission bits the file must have. When unknown: those of the file already there with
    // the executable bits `filemode` asks for, or, for a new file, what the umask gives.
    std::optional<mode_t> permissions;
};

// Contents known to exist elsewhere (in a backup entry, in the index), path by path: a file
// holding one of them can be overwritten or removed without losing anything.
class SafeContents {
public:
    explicit SafeContents(git_repository* repo) : m_repo(repo) {}

    // Every content `tree` holds for a path.
    util::Result<void> add_tree(const git_oid& tree);
    void add(const util::RepoPath& path, const git_oid& id) { m_ids[path].insert(git_oid_tostr_s(&id)); }
    // The stage-0 entries of `index`.
    void add_index(std::shared_ptr<const git::IndexFile> index) { m_index = std::move(index); }
    // Whatever `path` holds: it is the commands' own output, which running them again gives back,
    // and needs no entry of its own (put_back only writes its bytes into the object store).
    void add_any(const util::RepoPath& path) { m_any.insert(path); }
    bool is_commands_output(const util::RepoPath& path) const { return m_any.contains(path); }

    bool contains(const util::RepoPath& path, const git_oid& id) const;

private:
    git_repository* m_repo;
    std::vector<git::Tree> m_trees;
    std::map<util::RepoPath, std::set<std::string>> m_ids;
    std::shared_ptr<const git::IndexFile> m_index;
    util::RepoPathSet m_any;
};

struct PutBackOutcome {
    // Paths that could not be brought to their target, with the reason; everything else was.
    std::vector<std::pair<util::RepoPath, std::string>> skipped;
    // The stash entry holding what was in the working tree and in no backup, before it was
    // overwritten or removed.
    std::optional<git_oid> saved;
    // Why saving failed, when it did (the paths that needed it are skipped).
    std::optional<util::Error> save_error;
};

// Brings every path to its target, touching only those whose bytes or permission bits differ.
// A path that cannot be brought there is skipped, not fatal. With `safe`, a file whose content is
// not among the safe contents of its path is first saved in a new stash entry ("frondelle: changes
// made during the run"); a path whose content cannot be saved is skipped and keeps it. What a
// path of the commands' output holds is only written into the object store first. Without
// `safe` (hiding right after the backup), files are overwritten as they are. `save_anyway` makes
// the entry also when no file needs it (the caller is about to change the index, which the entry
// records as it is). `conversions` tells which paths convert content on the way out.
util::Result<PutBackOutcome> put_back(git_repository* repo, const git::Conversions& conversions,
                                      const WorktreeWriter& writer, const SafeContents* safe,
                                      std::vector<WorktreeTarget> targets, bool save_anyway = false);

}  // namespace workflow
