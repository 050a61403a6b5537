#include "selection/modes.hpp"

#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "selection/file_selection.hpp"
#include "selection/untracked_listing.hpp"
#include "selection/worktree_scan.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selection {
namespace {

// The library keeps the trees it reads in its object cache for the rest of the run. The
// comparison reads each tree once, so it reads them past the cache; the guard turns caching
// back on when it goes. Only this thread uses the library meanwhile.
class UncachedReads {
public:
    UncachedReads() { git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0); }
    UncachedReads(const UncachedReads&) = delete;
    UncachedReads& operator=(const UncachedReads&) = delete;
    ~UncachedReads() { git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1); }
};

// Orders a tree entry or index path component `a` against `b` as git orders a tree: by name,
// a directory's name taken with a trailing '/'.
int compare_names(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
    const std::size_t common = std::min(a.size(), b.size());
    if (const int c = a.substr(0, common).compare(b.substr(0, common)); c != 0) {
        return c;
    }
    const auto next = [common](std::string_view name, bool dir) -> int {
        return name.size() > common ? static_cast<unsigned char>(name[common]) : dir ? '/' : 0;
    };
    return next(a, a_dir) - next(b, b_dir);
}

// HEAD against the index, as `git diff --cached` compares them: directory by directory, where
// the index's cache tree still knows a directory's tree and HEAD has the same one, neither the
// tree nor the entries below it are looked at. Only the trees of directories that differ are
// read, and none is kept afterwards.
class StagedComparison {
public:
    StagedComparison(git_repository* repo, const git::IndexFile& index, FileSelection& out)
        : m_repo(repo), m_index(index), m_out(out) {}

    // `head` is HEAD's tree id, or null on an unborn branch.
    util::Result<void> run(const git_oid* head) {
        const auto root = m_index.cache_tree().find("");
        if (head != nullptr && unchanged(root, *head)) {
            return skip(0, m_index.size());
        }
        git::Tree tree;
        if (head != nullptr) {
            auto loaded = load(*head);
            if (!loaded) {
                return util::fail(loaded.error());
            }
            tree = std::move(*loaded);
        }
        return compare(tree.get(), "", 0, m_index.size(), root);
    }

private:
    bool unchanged(std::optional<std::size_t> node, const git_oid& head) const {
        if (!node) {
            return false;
        }
        const auto& n = m_index.cache_tree().nodes()[*node];
        return n.entry_count >= 0 && git_oid_equal(&n.id, &head) != 0;
    }

    util::Result<git::Tree> load(const git_oid& id) {
        git_tree* raw = nullptr;
        if (const int rc = git_tree_lookup(&raw, m_repo, &id); rc < 0) {
            return util::fail(git::call_failed(fmt::format("failed to read tree {}", git_oid_tostr_s(&id)), rc));
        }
        return git::Tree(raw);
    }

    // The end of the index entries below directory `dir` (with its trailing '/'), from `begin`.
    std::size_t end_of_directory(std::string dir) const {
        dir.back() = '0';  // the first name after every "dir/..."
        return m_index.lower_bound(dir);
    }

    // The entries [begin, end) match HEAD: only intent-to-add entries count, since the trees
    // git writes leave them out, and with them the cache tree.
    util::Result<void> skip(std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (m_index[i].is_intent_to_add()) {
                add_index_change(IndexChange::Kind::Added, i, nullptr);
            }
        }
        return {};
    }

    // One change per path for the index entries of `path` starting at `i`; returns the position
    // after them. Unmerged stages make one change, named by the first stage.
    std::size_t add_path(std::size_t i, const git_tree_entry* head) {
        const std::string_view path = m_index.path(i);
        std::size_t next = i + 1;
        while (next < m_index.size() && m_index.path(next) == path) {
            ++next;
        }
        const git::IndexEntry& entry = m_index[i];
        if (head == nullptr) {
            add_index_change(IndexChange::Kind::Added, i, nullptr);
        } else if (entry.stage() != 0 || entry.mode != git_tree_entry_filemode_raw(head) ||
                   git_oid_equal(&entry.id, git_tree_entry_id(head)) == 0) {
            add_index_change(IndexChange::Kind::Modified, i, head);
        }
        return next;
    }

    void add_index_change(IndexChange::Kind kind, std::size_t position, const git_tree_entry* head) {
        const git::IndexEntry& entry = m_index[position];
        IndexChange change;
        change.kind = kind;
        change.path = std::string(m_index.path(position));
        change.entry_position = position;
        change.mode = entry.mode;
        change.id = entry.id;
        if (head != nullptr) {
            change.previous_mode = git_tree_entry_filemode_raw(head);
            change.previous_id = *git_tree_entry_id(head);
        }
        // An intent-to-add entry stages nothing yet (git leaves it out of the commit), so there
        // is nothing of it to lint, and a fix to it could not be staged.
        if (git::is_blob_mode(entry.mode) && !entry.is_skip_worktree() && !entry.is_intent_to_add()) {
            m_out.paths.insert(change.path);
        }
        m_out.changes.push_back(std::move(change));
    }

    // A change that only a tree records: below a sparse directory entry (whose entries are all
    // skip-worktree, so none is linted), or HEAD's side of a deletion.
    void add_tree_change(IndexChange::Kind kind, std::string path, std::size_t position, const git_tree_entry* now,
                         const git_tree_entry* before) {
        IndexChange change;
        change.kind = kind;
        change.path = std::move(path);
        change.entry_position = position;
        const git_tree_entry* main = kind == IndexChange::Kind::Deleted ? before : now;
        change.mode = git_tree_entry_filemode_raw(main);
        change.id = *git_tree_entry_id(main);
        if (kind == IndexChange::Kind::Modified) {
            change.previous_mode = git_tree_entry_filemode_raw(before);
            change.previous_id = *git_tree_entry_id(before);
        }
        m_out.changes.push_back(std::move(change));
    }

    // Compares the trees `before` and `now` (either may be null) below `prefix` entry by entry:
    // what a sparse directory entry stands for, or a directory only one side has.
    util::Result<void> compare_trees(const git_oid* before, const git_oid* now, const std::string& prefix,
                                     std::size_t position) {
        git::Tree old_tree;
        git::Tree new_tree;
        if (before != nullptr) {
            auto loaded = load(*before);
            if (!loaded) {
                return util::fail(loaded.error());
            }
            old_tree = std::move(*loaded);
        }
        if (now != nullptr) {
            auto loaded = load(*now);
            if (!loaded) {
                return util::fail(loaded.error());
            }
            new_tree = std::move(*loaded);
        }
        const std::size_t old_count = old_tree ? git_tree_entrycount(old_tree.get()) : 0;
        const std::size_t new_count = new_tree ? git_tree_entrycount(new_tree.get()) : 0;
        std::size_t o = 0;
        std::size_t n = 0;
        while (o < old_count || n < new_count) {
            const git_tree_entry* a = o < old_count ? git_tree_entry_byindex(old_tree.get(), o) : nullptr;
            const git_tree_entry* b = n < new_count ? git_tree_entry_byindex(new_tree.get(), n) : nullptr;
            const bool a_dir = a != nullptr && git_tree_entry_type(a) == GIT_OBJECT_TREE;
            const bool b_dir = b != nullptr && git_tree_entry_type(b) == GIT_OBJECT_TREE;
            int order = 0;
            if (a == nullptr) {
                order = 1;
            } else if (b == nullptr) {
                order = -1;
            } else {
                order = compare_names(git_tree_entry_name(a), a_dir, git_tree_entry_name(b), b_dir);
            }
            const git_tree_entry* only_old = order < 0 ? a : nullptr;
            const git_tree_entry* only_new = order > 0 ? b : nullptr;
            if (order == 0) {
                ++o;
                ++n;
                if (git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) != 0 &&
                    git_tree_entry_filemode_raw(a) == git_tree_entry_filemode_raw(b)) {
                    continue;
                }
                const std::string path = prefix + git_tree_entry_name(b);
                if (a_dir) {
                    if (auto r = compare_trees(git_tree_entry_id(a), git_tree_entry_id(b), path + "/", position); !r) {
                        return r;
                    }
                } else {
                    add_tree_change(IndexChange::Kind::Modified, path, position, b, a);
                }
                continue;
            }
            order < 0 ? ++o : ++n;
            const git_tree_entry* side = only_old != nullptr ? only_old : only_new;
            const std::string path = prefix + git_tree_entry_name(side);
            if (git_tree_entry_type(side) == GIT_OBJECT_TREE) {
                const git_oid* id = git_tree_entry_id(side);
                auto r = only_old != nullptr ? compare_trees(id, nullptr, path + "/", position)
                                             : compare_trees(nullptr, id, path + "/", position);
                if (!r) {
                    return r;
                }
            } else if (only_old != nullptr) {
                add_tree_change(IndexChange::Kind::Deleted, path, position, nullptr, only_old);
            } else {
                add_tree_change(IndexChange::Kind::Added, path, position, only_new, nullptr);
            }
        }
        return {};
    }

    // HEAD's tree `tree` for directory `prefix` (null when HEAD has none) against the index
    // entries [begin, end), all below `prefix`; `node` is the directory's cache-tree node.
    util::Result<void> compare(const git_tree* tree, const std::string& prefix, std::size_t begin, std::size_t end,
                               std::optional<std::size_t> node) {
        const std::size_t count = tree != nullptr ? git_tree_entrycount(tree) : 0;
        std::size_t t = 0;
        std::size_t i = begin;
        const std::string_view dir_name = std::string_view(prefix).substr(0, prefix.empty() ? 0 : prefix.size() - 1);
        while (i < end || t < count) {
            const git_tree_entry* head = t < count ? git_tree_entry_byindex(tree, t) : nullptr;
            const bool head_dir = head != nullptr && git_tree_entry_type(head) == GIT_OBJECT_TREE;
            std::string_view name;
            bool index_dir = false;
            if (i < end) {
                name = m_index.path(i).substr(prefix.size());
                if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
                    name = name.substr(0, slash);
                    index_dir = true;
                }
            }
            int order = 0;
            if (i >= end) {
                order = 1;
            } else if (head == nullptr) {
                order = -1;
            } else {
                order = compare_names(name, index_dir, git_tree_entry_name(head), head_dir);
            }

            if (order > 0) {  // HEAD only
                ++t;
                const std::string path = prefix + git_tree_entry_name(head);
                if (head_dir) {
                    if (auto r = compare_trees(git_tree_entry_id(head), nullptr, path + "/", i); !r) {
                        return r;
                    }
                } else {
                    add_tree_change(IndexChange::Kind::Deleted, path, i, nullptr, head);
                }
                continue;
            }
            if (order == 0) {
                ++t;
            } else {
                head = nullptr;
            }
            if (!index_dir) {
                i = add_path(i, head);
                continue;
            }

            const std::string sub = prefix + std::string(name) + "/";
            const std::size_t sub_end = end_of_directory(sub);
            // A sparse directory entry stands for its whole tree.
            if (sub_end == i + 1 && m_index[i].is_sparse_directory() && m_index.path(i) == sub) {
                const git::IndexEntry& entry = m_index[i];
                if (head == nullptr || git_oid_equal(&entry.id, git_tree_entry_id(head)) == 0) {
                    auto r = compare_trees(head != nullptr ? git_tree_entry_id(head) : nullptr, &entry.id, sub, i);
                    if (!r) {
                        return r;
                    }
                }
                i = sub_end;
                continue;
            }
            std::optional<std::size_t> sub_node;
            if (node) {
                sub_node = m_index.cache_tree().find(dir_name.empty() ? std::string(name)
                                                                      : fmt::format("{}/{}", dir_name, name));
            }
            if (head != nullptr && unchanged(sub_node, *git_tree_entry_id(head))) {
                if (auto r = skip(i, sub_end); !r) {
                    return r;
                }
                i = sub_end;
                continue;
            }
            git::Tree sub_tree;
            if (head != nullptr) {
                auto loaded = load(*git_tree_entry_id(head));
                if (!loaded) {
                    return util::fail(loaded.error());
                }
                sub_tree = std::move(*loaded);
            }
            if (auto r = compare(sub_tree.get(), sub, i, sub_end, sub_node); !r) {
                return r;
            }
            i = sub_end;
        }
        return {};
    }

    git_repository* m_repo;
    const git::IndexFile& m_index;
    FileSelection& m_out;
};

// HEAD's tree id, or nullopt on an unborn branch (everything in the index is then added).
util::Result<std::optional<git_oid>> head_tree_id(git_repository* repo) {
    const int unborn = git_repository_head_unborn(repo);
    if (unborn < 0) {
        return util::fail(git::call_failed("failed to resolve HEAD", unborn));
    }
    if (unborn == 1) {
        return std::optional<git_oid>();
    }
    git_object* raw = nullptr;
    if (const int rc = git_revparse_single(&raw, repo, "HEAD^{commit}"); rc < 0) {
        return util::fail(git::call_failed("failed to resolve HEAD", rc));
    }
    const git::Object commit(raw);
    return std::optional<git_oid>(*git_commit_tree_id(reinterpret_cast<git_commit*>(raw)));
}

util::Result<void> add_staged_changes(git_repository* repo, const git::IndexFile& index, FileSelection& out) {
    auto head = head_tree_id(repo);
    if (!head) {
        return util::fail(head.error());
    }
    const UncachedReads uncached;
    StagedComparison comparison(repo, index, out);
    if (auto compared = comparison.run(*head ? &**head : nullptr); !compared) {
        return util::fail("failed to compare HEAD with the index", compared);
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
    auto worktree = WorktreeComparison::start(repo, *index->file, work_dir);
    if (!worktree) {
        return util::fail(status_error, worktree);
    }
    FileSelection out;
    if (auto staged = add_staged_changes(repo, *index->file, out); !staged) {
        return util::fail(status_error, staged);
    }
    // What is staged is what the commands get and what the run stages: look at those files even
    // where a bit vouches for them.
    std::vector<std::size_t> staged_entries;
    for (const IndexChange& change : out.changes) {
        if (change.kind != IndexChange::Kind::Deleted) {
            staged_entries.push_back(change.entry_position);
        }
    }
    auto differences = worktree->finish(staged_entries);
    if (!differences) {
        return util::fail(status_error, differences);
    }
    for (const auto& d : *differences) {
        if (d.state != WorktreeState::Conflicted && git::is_gitlink(d.entry->mode)) {
            continue;
        }
        // An unmerged path with a link or file where one of its directories belongs has no file
        // of its own to back up (reading one would read what lies beyond the link): it is
        // missing from the working tree, as a deleted file is.
        const bool missing = d.state == WorktreeState::Deleted ||
                             (d.state == WorktreeState::Conflicted && d.worktree_mode == 0 &&
                              util::examine_parents(work_dir, std::string(d.path)).kind == util::Parents::Kind::Blocked);
        (missing ? out.deleted : out.modified).insert(std::string(d.path));
    }
    bool write_back = worktree->index_changed() || index->untracked_cache_changed;
    if (include_untracked) {
        // Pairing a missing tracked file with an untracked one as a rename cannot change either
        // set (the source stays deleted, the destination untracked), so no pairing is done.
        auto untracked = list_untracked(repo, *index->file, work_dir);
        if (!untracked) {
            return util::fail(status_error, untracked);
        }
        for (auto& file : untracked->files) {
            out.untracked.insert(std::move(file.path));
        }
        write_back = write_back || untracked->write_back;
    }
    if (write_back) {
        write_refreshed(repo, *index);
    }
    out.index = std::move(index->file);
    return out;
}

}  // namespace selection
