/*
 * Computes the file-level differences between two git trees by merging their sorted entry lists
 * side by side and descending only where they differ. diff_trees loads both root trees and hands
 * them to walk, which moves one cursor through each tree's entries in git's order. An entry on one
 * side only goes to one_side, which reports a file or walks a subtree against nothing. Same-named
 * entries with equal id and mode are skipped unread; otherwise trees are walked recursively and
 * files reported with both sides. The first failure, from loading a tree or from the visitor, ends
 * every level and is returned.
 */
#include "git/tree_diff.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"

#include <cstring>
#include <string_view>

namespace git {
namespace {

using Visit = std::function<util::Result<void>(const TreeChange&)>;

bool is_tree(const git_tree_entry* entry) {
    return git_tree_entry_type(entry) == GIT_OBJECT_TREE;
}

// git's order of the entries of one tree: by name, a tree's name as if it ended in '/'.
int compare_entries(const git_tree_entry* a, const git_tree_entry* b) {
    const std::string_view x = git_tree_entry_name(a);
    const std::string_view y = git_tree_entry_name(b);
    const std::size_t common = std::min(x.size(), y.size());
    if (const int c = std::memcmp(x.data(), y.data(), common); c != 0) {
        return c;
    }
    // The byte after the shared prefix, read as unsigned so that it orders like memcmp, or, when
    // the name has ended, '/' for a tree and 0 for anything else.
    const auto next = [](std::string_view name, std::size_t at, const git_tree_entry* entry) -> int {
        if (at < name.size()) {
            return static_cast<unsigned char>(name[at]);
        }
        return is_tree(entry) ? '/' : 0;
    };
    return next(x, common, a) - next(y, common, b);
}

TreeSide side_of(const git_tree_entry* entry) {
    // The id and mode of a non-tree entry; trees are never reported, only their files.
    return TreeSide{*git_tree_entry_id(entry), static_cast<std::uint32_t>(git_tree_entry_filemode(entry))};
}

util::Result<Tree> load(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(last_error(rc));
    }
    return Tree(raw);
}

// Declared ahead because one_side and walk call each other.
util::Result<void> walk(git_repository* repo, const git_tree* from, const git_tree* to, const std::string& prefix,
                        const Visit& visit);

// One entry present on one side only (`old_side`: it was deleted), with everything below it.
util::Result<void> one_side(git_repository* repo, const git_tree_entry* entry, bool old_side,
                            const std::string& prefix, const Visit& visit) {
    std::string path = prefix + git_tree_entry_name(entry);
    if (is_tree(entry)) {
        auto tree = load(repo, *git_tree_entry_id(entry));
        if (!tree) {
            return util::fail(tree.error());
        }
        // The trailing '/' lets each child's name be appended directly to form its full path.
        path += '/';
        // A null tree counts as zero entries in walk, so every file below is reported with only
        // this side set.
        return old_side ? walk(repo, tree->get(), nullptr, path, visit) : walk(repo, nullptr, tree->get(), path, visit);
    }
    TreeChange change{std::move(path), std::nullopt, std::nullopt};
    (old_side ? change.old : change.now) = side_of(entry);
    return visit(change);
}

util::Result<void> walk(git_repository* repo, const git_tree* from, const git_tree* to, const std::string& prefix,
                        const Visit& visit) {
    // A null tree takes part with no entries: walk(x, nullptr) reports every file under x as
    // deleted.
    const std::size_t from_count = from != nullptr ? git_tree_entrycount(from) : 0;
    const std::size_t to_count = to != nullptr ? git_tree_entrycount(to) : 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < from_count || j < to_count) {
        const git_tree_entry* a = i < from_count ? git_tree_entry_byindex(from, i) : nullptr;
        const git_tree_entry* b = j < to_count ? git_tree_entry_byindex(to, j) : nullptr;
        // Once one side runs out, the other side's entries are taken in order, as if they sorted
        // first.
        const int order = a == nullptr ? 1 : b == nullptr ? -1 : compare_entries(a, b);
        util::Result<void> done;
        if (order < 0) {
            done = one_side(repo, a, true, prefix, visit);
            ++i;
        } else if (order > 0) {
            done = one_side(repo, b, false, prefix, visit);
            ++j;
        } else {
            ++i;
            ++j;
            // compare_entries returned 0, so both names are equal and both entries are of the same
            // kind.
            const bool same_id = git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) != 0;
            // Equal ids alone are not enough: a file whose mode changed (for example 100644 to
            // 100755) must still be reported.
            if (same_id && git_tree_entry_filemode(a) == git_tree_entry_filemode(b)) {
                continue;  // the same content: nothing below differs
            }
            if (is_tree(a)) {  // both are trees: the order tells a tree from a file
                auto old_tree = load(repo, *git_tree_entry_id(a));
                if (!old_tree) {
                    return util::fail(old_tree.error());
                }
                auto new_tree = load(repo, *git_tree_entry_id(b));
                if (!new_tree) {
                    return util::fail(new_tree.error());
                }
                done = walk(repo, old_tree->get(), new_tree->get(), prefix + git_tree_entry_name(a) + '/', visit);
            } else {
                // Both sides are set, even when only the mode differs.
                done = visit(TreeChange{prefix + git_tree_entry_name(a), side_of(a), side_of(b)});
            }
        }
        // Any failure stops at this level and is passed unchanged up through every enclosing walk.
        if (!done) {
            return done;
        }
    }
    return {};
}

}  // namespace

util::Result<void> diff_trees(git_repository* repo, const git_oid& from, const git_oid& to, const Visit& visit) {
    // Equal root ids mean nothing differs: no tree is loaded and visit is never called.
    if (git_oid_equal(&from, &to) != 0) {
        return {};
    }
    auto old_tree = load(repo, from);
    if (!old_tree) {
        return util::fail(old_tree.error());
    }
    auto new_tree = load(repo, to);
    if (!new_tree) {
        return util::fail(new_tree.error());
    }
    return walk(repo, old_tree->get(), new_tree->get(), std::string(), visit);
}

}  // namespace git
