#include "git/tree_edit.hpp"

#include "git/error.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace git {
namespace {

// Whether `path` names an entry of `tree`, and whether that entry is a tree.
util::Result<std::optional<bool>> entry_is_tree(git_tree* tree, const std::string& path) {
    if (tree == nullptr) {
        return std::optional<bool>();
    }
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (rc == GIT_ENOTFOUND) {
        return std::optional<bool>();
    }
    if (rc < 0) {
        return util::fail(last_error(rc).as(TreeEditError::Read));
    }
    TreeEntry entry(raw);
    return std::optional<bool>(git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE);
}

}  // namespace

util::Result<Tree> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(last_error(rc).as(TreeEditError::Read));
    }
    return Tree(raw);
}

util::Result<git_oid> edit_tree(git_repository* repo, git_tree* base, const std::vector<util::RepoPath>& removals,
                                const std::vector<Entry>& upserts) {
    // libgit2's tree update is strict: it refuses to remove what is absent and to replace a file by
    // a directory (or back) in one pass, so removals, including anything that blocks an insertion,
    // go first in a pass of their own.
    std::map<util::RepoPath, const Entry*> inserts;  // last one wins, as in the index
    for (const auto& entry : upserts) {
        if (!is_entry_mode(entry.mode)) {
            return util::fail(
                util::Error(TreeEditError::Edit, fmt::format("invalid mode {:o} for {}", entry.mode, entry.path)));
        }
        inserts[entry.path] = &entry;
    }
    std::set<util::RepoPath> remove;
    for (const auto& path : removals) {
        auto present = entry_is_tree(base, path);
        if (!present) {
            return util::fail(present.error());
        }
        if (present->has_value()) {
            remove.insert(path);
        }
    }
    for (const auto& [path, entry] : inserts) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const auto parent = path.substr(0, slash);
            auto present = entry_is_tree(base, parent);
            if (!present) {
                return util::fail(present.error());
            }
            if (present->has_value() && !**present) {
                remove.insert(parent);
            }
        }
        auto present = entry_is_tree(base, path);
        if (!present) {
            return util::fail(present.error());
        }
        if (present->has_value() && **present) {
            remove.insert(path);
        }
    }
    // A path below another removed path goes with it; naming it again would fail. (Byte order
    // does not keep a directory next to its contents: "a" < "a-b" < "a/b".)
    auto below_removed = [&](const util::RepoPath& path) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (remove.contains(path.substr(0, slash))) {
                return true;
            }
        }
        return false;
    };
    std::vector<git_tree_update> removal_updates;
    for (const auto& path : remove) {
        if (below_removed(path)) {
            continue;
        }
        git_tree_update update{};
        update.action = GIT_TREE_UPDATE_REMOVE;
        update.path = path.c_str();
        removal_updates.push_back(update);
    }

    Tree intermediate;
    git_tree* start = base;
    if (!removal_updates.empty()) {
        git_oid id{};
        if (const int rc = git_tree_create_updated(&id, repo, base, removal_updates.size(), removal_updates.data());
            rc < 0) {
            return util::fail(last_error(rc).as(TreeEditError::Edit));
        }
        auto tree = lookup_tree(repo, id);
        if (!tree) {
            return util::fail(tree.error());
        }
        intermediate = std::move(*tree);
        start = intermediate.get();
    }
    std::vector<git_tree_update> insert_updates;
    for (const auto& [path, entry] : inserts) {
        git_tree_update update{};
        update.action = GIT_TREE_UPDATE_UPSERT;
        update.id = entry->id;
        update.filemode = static_cast<git_filemode_t>(entry->mode);
        update.path = path.c_str();
        insert_updates.push_back(update);
    }
    git_oid out{};
    if (const int rc = git_tree_create_updated(&out, repo, start, insert_updates.size(), insert_updates.data());
        rc < 0) {
        return util::fail(last_error(rc).as(TreeEditError::Write));
    }
    return out;
}

namespace {

// Builds the trees of one index, directory by directory, in one pass over its sorted entries:
// within a directory the index's byte order of full paths is already git's tree order.
class IndexTreeMaker {
public:
    IndexTreeMaker(git_odb* odb, const IndexFile& index, TreeWrite write) : m_odb(odb), m_index(index), m_write(write) {}

    // The tree of the entries [begin, end), all below `dir` ("" or "a/b/"), whose cache-tree node
    // is `node` (nullopt when it has none); nullopt when the tree would be empty.
    util::Result<std::optional<git_oid>> make(const std::string& dir, std::size_t begin, std::size_t end,
                                              std::optional<std::size_t> node) {
        const CacheTree& cache = m_index.cache_tree();
        if (node) {
            const CacheTree::Node& cached = cache.nodes()[*node];
            if (cached.entry_count >= 0 && !cached.removed) {
                // git trusts a valid node only when its tree exists; so do we before pointing at it.
                if (m_write == TreeWrite::IdsOnly || git_odb_exists(m_odb, &cached.id) != 0) {
                    if (cached.entry_count == 0 && !dir.empty()) {
                        return std::optional<git_oid>();
                    }
                    return std::optional<git_oid>(cached.id);
                }
            }
        }
        // The node's subtrees by name, so that a directory of thousands of subdirectories finds
        // each of them at once.
        std::unordered_map<std::string_view, std::size_t> children;
        if (node) {
            const auto nodes = cache.nodes();
            for (std::size_t c = *node + 1; c < nodes[*node].end; c = nodes[c].end) {
                if (!nodes[c].removed) {
                    children.emplace(cache.name(nodes[c]), c);
                }
            }
        }
        std::string bytes;
        for (std::size_t i = begin; i < end;) {
            const IndexEntry& entry = m_index[i];
            const std::string_view rest = m_index.path(entry).substr(dir.size());
            if (entry.stage() != 0) {
                return util::fail(util::Error(IndexTreeError::Unmerged,
                                              fmt::format("{} is unmerged", m_index.path(entry))));
            }
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos || (slash + 1 == rest.size() && entry.is_sparse_directory())) {
                ++i;
                if (entry.is_intent_to_add()) {
                    continue;
                }
                append(bytes, entry.is_sparse_directory() ? 040000 : entry.mode, rest.substr(0, slash), entry.id);
                continue;
            }
            const std::string_view component = rest.substr(0, slash);
            std::string sub = dir;
            sub.append(component);
            sub += '0';  // '/' + 1: the first path after every one below the directory
            const std::size_t sub_end = std::min(end, m_index.lower_bound(sub));
            sub.back() = '/';
            const auto child = children.find(component);
            auto tree = make(sub, i, sub_end, child != children.end() ? std::optional(child->second) : std::nullopt);
            if (!tree) {
                return util::fail(tree.error());
            }
            if (*tree) {
                append(bytes, 040000, component, **tree);
            }
            i = sub_end;
        }
        if (bytes.empty() && !dir.empty()) {
            return std::optional<git_oid>();
        }
        git_oid id{};
        const int rc = m_write == TreeWrite::Objects ? git_odb_write(&id, m_odb, bytes.data(), bytes.size(), GIT_OBJECT_TREE)
                                                     : git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_TREE);
        if (rc < 0) {
            return util::fail(last_error(rc).as(IndexTreeError::Write));
        }
        return std::optional<git_oid>(id);
    }

private:
    static void append(std::string& bytes, std::uint32_t mode, std::string_view name, const git_oid& id) {
        bytes += fmt::format("{:o} ", mode);
        bytes += name;
        bytes += '\0';
        bytes.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
    }

    git_odb* m_odb;
    const IndexFile& m_index;
    TreeWrite m_write;
};

}  // namespace

util::Result<git_oid> index_tree(git_repository* repo, const IndexFile& index, TreeWrite write) {
    git_odb* raw = nullptr;
    if (const int rc = git_repository_odb(&raw, repo); rc < 0) {
        return util::fail(last_error(rc).as(IndexTreeError::Write));
    }
    const Odb odb(raw);
    IndexTreeMaker maker(odb.get(), index, write);
    auto tree = maker.make(std::string(), 0, index.size(), index.cache_tree().find(""));
    if (!tree) {
        return util::fail(tree.error());
    }
    return **tree;
}

util::Result<git_oid> write_empty_tree(git_repository* repo) {
    git_treebuilder* raw_builder = nullptr;
    git_oid empty{};
    int rc = git_treebuilder_new(&raw_builder, repo, nullptr);
    TreeBuilder builder(raw_builder);
    if (rc == 0) {
        rc = git_treebuilder_write(&empty, builder.get());
    }
    if (rc < 0) {
        return util::fail(last_error(rc));
    }
    return empty;
}

}  // namespace git
