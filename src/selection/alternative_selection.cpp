/*
 * Builds the path sets for four selection modes: changes not yet staged, every file git lists,
 * files changed by a revision range, and paths typed by the user. Each mode loads the index with
 * load_index and keeps only entries of blob mode that are not marked skip-worktree, checks on disk
 * through DirectoryStack that a tracked path is still a file, and adds untracked files from
 * list_untracked. select_unstaged and select_all write the refreshed index back when their
 * comparison or the untracked cache changed it. select_given resolves each typed path against the
 * link-resolved working tree root, and expands directories through select_all, computed at most
 * once per call.
 */
#include "selection/modes.hpp"

#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "selection/file_selection.hpp"
#include "selection/path_resolution.hpp"
#include "selection/untracked_listing.hpp"
#include "selection/worktree_scan.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selection {
namespace {

using util::RepoPath;

// Keeps `cause` below a Revspec error whose own message names the revision exactly as typed; the
// tests compare that message word for word.
util::Error revspec_error(const std::string& revision, util::Error cause) {
    return util::Error(SelectionError::Revspec, fmt::format("failed to resolve revision {}", revision),
                       std::move(cause));
}

// Same shape as revspec_error, for the Path kind; used where a typed path could not be resolved at
// all.
util::Error path_error(const std::string& typed, util::Error cause) {
    return util::Error(SelectionError::Path, fmt::format("failed to resolve path {}", typed), std::move(cause));
}

// libgit2 rejects or misreads these forms (`A^@` silently means `A^`), so they are recognised
// by their spelling before parsing: an exclusion, or a commit's parents or lack of them.
bool is_not_a_range(std::string_view revision) {
    // A leading caret is an exclusion such as "^main", which names no pair of trees to compare.
    if (!revision.empty() && revision.front() == '^') {
        return true;
    }
    // "main^!", "main^@" and "main^-" name a commit's parents or the lack of them, not two ends of
    // a range.
    if (revision.ends_with("^!") || revision.ends_with("^@") || revision.ends_with("^-")) {
        return true;
    }
    // "^-" followed only by digits is the numbered form: for "main^-1" the dash is at 4, 4 + 2 <
    // 7, and "1" holds only digits, so it is rejected; "main^-x" falls through to the parser.
    const std::size_t dash = revision.rfind("^-");
    if (dash != std::string_view::npos && dash + 2 < revision.size()) {
        const std::string_view digits = revision.substr(dash + 2);
        return digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

// In full; git_oid_tostr_s would share one buffer between two calls in the same expression.
std::string hex(const git_oid& id) {
    // Sized for the full hexadecimal id plus the terminating NUL, so the text is never cut short.
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

// Peels a tag or commit down to a commit, because git_merge_base takes commit ids; the id is
// copied into the result before `commit` is released at return.
util::Result<git_oid> commit_id(git_object* object) {
    git_object* raw = nullptr;
    if (const int rc = git_object_peel(&raw, object, GIT_OBJECT_COMMIT); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    git::Object commit(raw);
    return *git_object_id(commit.get());
}

// Accepts any object kind and peels it to its tree, so a tag and a commit both work; a blob has no
// tree and fails here, as the test with "HEAD:a.txt" expects.
util::Result<git::Tree> peel_to_tree(git_repository* repo, const git_oid& id) {
    git_object* raw = nullptr;
    if (const int rc = git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    git::Object object(raw);
    git_object* tree = nullptr;
    if (const int rc = git_object_peel(&tree, object.get(), GIT_OBJECT_TREE); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    return git::Tree(reinterpret_cast<git_tree*>(tree));
}

// Carries no cause: the path resolved, it just does not lie under the working tree root.
util::Error outside_error(const std::string& typed) {
    return util::Error(SelectionError::Path, fmt::format("path {} is outside the working tree", typed));
}

// A directory stands for the files below it that git would list: those `--all` selects.
class DirectoryExpansion {
public:
    // Keeps a reference to `work_dir`, so the caller's path must outlive this object.
    DirectoryExpansion(git_repository* repo, const std::filesystem::path& work_dir)
        : m_repo(repo), m_work_dir(work_dir) {}

    // Inserts every listed file below `dir` ("" for the whole working tree) into `out`.
    util::Result<void> add(const RepoPath& dir, util::RepoPathSet& out) {
        // The first call lists everything once through select_all; later calls reuse that set, so
        // naming several directories costs one listing.
        if (!m_all) {
            auto all = select_all(m_repo, m_work_dir);
            if (!all) {
                return util::fail(all.error());
            }
            m_all = std::move(all->paths);
        }
        // An empty path is the working tree root itself, as when "." is typed there: it stands for
        // the whole set.
        if (dir.empty()) {
            out.insert(m_all->begin(), m_all->end());
            return {};
        }
        // The trailing slash keeps "sub" from matching "subway.txt"; lower_bound finds the first
        // path not before "sub/" in the ordered set, and the loop stops at the first path without
        // the prefix, e.g. at "subway.txt" after "sub/x.txt".
        const RepoPath prefix = dir + '/';
        for (auto it = m_all->lower_bound(prefix); it != m_all->end() && it->starts_with(prefix); ++it) {
            out.insert(*it);
        }
        return {};
    }

private:
    git_repository* m_repo;
    const std::filesystem::path& m_work_dir;
    // Empty until the first add call.
    std::optional<util::RepoPathSet> m_all;
};

}  // namespace

// Selects tracked files whose working tree copy differs from the index, plus untracked files, both
// only when regular files on disk.
util::Result<FileSelection> select_unstaged(git_repository* repo, const std::filesystem::path& work_dir) {
    auto index = load_index(repo);
    if (!index) {
        return util::fail(status_error, index);
    }
    auto worktree = WorktreeComparison::start(repo, *index->file, work_dir);
    if (!worktree) {
        return util::fail(status_error, worktree);
    }
    auto differences = worktree->finish();
    if (!differences) {
        return util::fail(status_error, differences);
    }
    FileSelection out;
    for (const auto& d : *differences) {
        // Submodule entries and files gone from disk are never handed to a command.
        if (git::is_gitlink(d.entry->mode) || d.state == WorktreeState::Deleted) {
            continue;
        }
        if (d.state == WorktreeState::Conflicted && d.worktree_mode == 0) {
            continue;  // nothing on disk to work on
        }
        // For a type change the working tree mode decides: a link that became a file is selected,
        // a file that became a link is not.
        const std::uint32_t mode = d.state == WorktreeState::TypeChanged ? d.worktree_mode : d.entry->mode;
        // Skip-worktree entries are left out even when the file on disk was edited.
        if (git::is_blob_mode(mode) && !d.entry->is_skip_worktree()) {
            out.paths.insert(std::string(d.path));
        }
    }
    auto untracked = list_untracked(repo, *index->file, work_dir);
    if (!untracked) {
        return util::fail(status_error, untracked);
    }
    for (auto& file : untracked->files) {
        // The mode filter drops untracked symbolic links.
        if (git::is_blob_mode(file.mode)) {
            out.paths.insert(std::move(file.path));
        }
    }
    // Written back only when something actually changed, so a run over an unchanged tree writes no
    // index.
    if (worktree->index_changed() || index->untracked_cache_changed || untracked->write_back) {
        write_refreshed(repo, *index);
    }
    // The loaded index moves into the selection; this is the only mode here that hands it on.
    out.index = std::move(index->file);
    return out;
}

// Selects every tracked entry that is still a regular file on disk, plus untracked files, with no
// content comparison.
util::Result<FileSelection> select_all(git_repository* repo, const std::filesystem::path& work_dir) {
    auto loaded = load_index(repo);
    if (!loaded) {
        return util::fail(status_error, loaded);
    }
    git::IndexFile& index = *loaded->file;
    auto root = open_root(work_dir);
    if (!root) {
        return util::fail(status_error, root);
    }
    const std::size_t count = index.size();
    // One metadata read per tracked file, spread over a few threads.
    std::vector<char> keep(count, 0);
    // Each slice gets its own DirectoryStack; `keep` is a vector of char rather than of bool so
    // that threads write separate bytes instead of sharing packed bits.
    for_each_slice(count, [&](std::size_t begin, std::size_t end) {
        DirectoryStack dirs(root->get());
        for (std::size_t i = begin; i < end; ++i) {
            const git::IndexEntry& entry = index[i];
            // The disk check drops deleted files and tracked files that became directories, such
            // as nowdir.txt in the tests.
            keep[i] = git::is_blob_mode(entry.mode) && !entry.is_skip_worktree() && dirs.is_file(index.path(i));
        }
    });
    FileSelection out;
    for (std::size_t i = 0; i < count; ++i) {
        // Unmerged paths have an entry per stage; the set keeps one.
        if (keep[i] != 0) {
            // The index is sorted by path, so inserting with the end as hint appends in order.
            out.paths.insert(out.paths.end(), std::string(index.path(i)));
        }
    }
    auto untracked = list_untracked(repo, index, work_dir);
    if (!untracked) {
        return util::fail(status_error, untracked);
    }
    for (auto& file : untracked->files) {
        if (git::is_blob_mode(file.mode)) {
            out.paths.insert(std::move(file.path));
        }
    }
    // No working tree comparison ran here, so only a changed untracked cache calls for writing
    // back.
    if (loaded->untracked_cache_changed || untracked->write_back) {
        write_refreshed(repo, *loaded);
    }
    return out;
}

// Selects files the range changed that are still tracked, not skip-worktree and regular files on
// disk; uncommitted work plays no part.
util::Result<FileSelection> select_diff(git_repository* repo, const std::filesystem::path& work_dir,
                                        const std::string& revision) {
    if (is_not_a_range(revision)) {
        return util::fail(util::Error(SelectionError::NotARange, fmt::format("{} is not a diff range", revision)));
    }
    git_revspec spec{};
    const int parsed = git_revparse(&spec, repo, revision.c_str());
    // Owned whatever the outcome: when the second end of a range fails to resolve, libgit2 returns
    // the error but leaves the first end resolved in `spec`.
    git::Object from(spec.from);
    git::Object to(spec.to);
    if (parsed < 0) {
        return util::fail(revspec_error(revision, git::last_error(parsed)));
    }

    git_oid old_id{};
    git_oid new_id{};
    // A single revision is compared with HEAD: "main" diffs main's tree against HEAD's; with an
    // unborn HEAD this fails as a Revspec error.
    if ((spec.flags & GIT_REVSPEC_SINGLE) != 0) {
        old_id = *git_object_id(from.get());
        if (const int rc = git_reference_name_to_id(&new_id, repo, "HEAD"); rc < 0) {
            return util::fail(revspec_error(revision, git::last_error(rc)));
        }
    } else if ((spec.flags & GIT_REVSPEC_RANGE) != 0 && from && to) {
        old_id = *git_object_id(from.get());
        new_id = *git_object_id(to.get());
        // For "A...B" the old side becomes the merge base of the two commits: "HEAD...main"
        // compares the fork point with main and so sees only main's own changes.
        if ((spec.flags & GIT_REVSPEC_MERGE_BASE) != 0) {
            auto a = commit_id(from.get());
            if (!a) {
                return util::fail(revspec_error(revision, a.error()));
            }
            auto b = commit_id(to.get());
            if (!b) {
                return util::fail(revspec_error(revision, b.error()));
            }
            const int rc = git_merge_base(&old_id, repo, &*a, &*b);
            // Unrelated histories have no merge base; the message carries both full ids, which the
            // tests compare exactly.
            if (rc == GIT_ENOTFOUND) {
                return util::fail(revspec_error(
                    revision, util::Error(fmt::format("Could not find a merge-base between commits {} and {}",
                                                      hex(*a), hex(*b)))));
            }
            if (rc < 0) {
                return util::fail(revspec_error(revision, git::last_error(rc)));
            }
        }
    } else {
        // Neither a single revision nor a complete range.
        return util::fail(util::Error(SelectionError::NotARange, fmt::format("{} is not a diff range", revision)));
    }

    auto old_tree = peel_to_tree(repo, old_id);
    if (!old_tree) {
        return util::fail(revspec_error(revision, old_tree.error()));
    }
    auto new_tree = peel_to_tree(repo, new_id);
    if (!new_tree) {
        return util::fail(revspec_error(revision, new_tree.error()));
    }
    // Loaded only to check that each changed path is still tracked.
    auto index = load_index(repo);
    if (!index) {
        return util::fail(status_error, index);
    }
    // The library's initialiser rather than its _INIT macro, whose partial braces clang warns about.
    git_diff_options options{};
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_tree(&raw, repo, old_tree->get(), new_tree->get(), &options); rc < 0) {
        return util::fail(status_error(git::call_failed("failed to compare the trees", rc)));
    }
    git::Diff diff(raw);

    auto root = open_root(work_dir);
    if (!root) {
        return util::fail(status_error, root);
    }
    DirectoryStack dirs(root->get());
    FileSelection out;
    // Deltas come in path order, each with old and new file.
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta& delta = *git_diff_get_delta(diff.get(), i);
        // A file the range deleted has nothing to run on.
        if (delta.status == GIT_DELTA_DELETED) {
            continue;
        }
        // Regular files of every permission git ever recorded (100644, 100755, 100664).
        if (!git::is_regular_file(delta.new_file.mode)) {
            continue;
        }
        // Any stage: an unmerged path is in the working tree too.
        const std::string_view path(delta.new_file.path);
        // The path must be in the index at some stage, not skip-worktree, and a file on disk:
        // d.txt removed from the index, e.txt marked skip-worktree, c.txt deleted and f.txt turned
        // into a directory all drop out here.
        const std::size_t at = index->file->lower_bound(path);
        if (at == index->file->size() || index->file->path(at) != path || (*index->file)[at].is_skip_worktree() ||
            !dirs.is_file(path)) {
            continue;
        }
        out.paths.insert(delta.new_file.path);
    }
    return out;
}

// Maps each typed path onto a repository path, failing on the first one that is outside the tree,
// beyond a link or missing.
util::Result<FileSelection> select_given(git_repository* repo, const std::filesystem::path& work_dir,
                                         const std::vector<std::string>& files,
                                         const std::filesystem::path& current_dir) {
    FileSelection out;
    // The root is resolved on the first typed path, so an empty list returns an empty selection
    // without touching the working directory.
    std::optional<Components> root;
    DirectoryExpansion directories(repo, work_dir);
    for (const std::string& typed : files) {
        const std::filesystem::path given(typed);
        // Relative paths are taken from `current_dir`, then "." and ".." are folded without
        // reading the disk.
        const Components normalized = normalize_lexically(given.is_absolute() ? given : current_dir / given);
        if (!root) {
            if (work_dir.empty()) {
                return util::fail(path_error(typed, util::Error("empty path")));
            }
            auto resolved = resolve_links(
                normalize_lexically(work_dir.is_absolute() ? work_dir : current_dir / work_dir));
            if (!resolved) {
                return util::fail(path_error(typed, resolved.error()));
            }
            root = std::move(*resolved);
        }
        Components rest;
        // Tried lexically first; only when that fails are links resolved, so a path reached
        // through a link into the tree (such as "into-sub/x.txt" from outside) still maps in.
        if (!strip_prefix(normalized, *root, rest)) {
            auto resolved = resolve_links(normalized);
            if (!resolved) {
                return util::fail(path_error(typed, resolved.error()));
            }
            if (!strip_prefix(*resolved, *root, rest)) {
                // Running nothing here would let a check written this way always pass.
                return util::fail(outside_error(typed));
            }
        }
        // Components joined with "/"; the root itself gives an empty path.
        RepoPath path;
        for (const auto& component : rest) {
            if (!path.empty()) {
                path += '/';
            }
            path += component;
        }
        // Whatever is reached through a link inside the working tree lies outside it for git
        // (`git add` refuses such a path): a command given it would work on someone else's file.
        if (const util::Parents parents = util::examine_parents(work_dir, path);
            parents.kind == util::Parents::Kind::Blocked) {
            // Only a symbolic link as the blocker is an error here; any other blocker falls
            // through to the lstat below, which reports it as not existing.
            struct stat blocker {};
            if (::lstat((work_dir / parents.blocker).c_str(), &blocker) == 0 && S_ISLNK(blocker.st_mode)) {
                return util::fail(util::Error(SelectionError::Path,
                                              fmt::format("path {} is beyond the symbolic link {}", typed,
                                                          parents.blocker)));
            }
        }
        // What stands there decides: nothing is an error, a directory its listed files, anything
        // else (a file, a link) the path itself.
        struct stat info {};
        const std::filesystem::path on_disk = path.empty() ? work_dir : work_dir / path;
        if (::lstat(on_disk.c_str(), &info) != 0) {
            const int error = errno;
            // ENOTDIR covers a path through a file, such as "a.txt/x".
            if (error == ENOENT || error == ENOTDIR) {
                return util::fail(util::Error(SelectionError::Path, fmt::format("path {} does not exist", typed)));
            }
            return util::fail(path_error(typed, util::errno_error(error)));
        }
        // A directory is replaced by the files git lists below it, tracked and untracked.
        if (S_ISDIR(info.st_mode)) {
            if (auto added = directories.add(path, out.paths); !added) {
                return util::fail(added.error());
            }
            continue;
        }
        // A file or link named outright is kept as typed, even when git ignores it.
        out.paths.insert(std::move(path));
    }
    return out;
}

}  // namespace selection
