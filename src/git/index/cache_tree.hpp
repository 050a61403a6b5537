#pragma once

#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// The index's cache tree (extension TREE): for each directory, the id of the tree that the
// index's entries below it would make, while that is known. Nodes are kept flat in git's own
// order (depth first, a node before its subtrees), so reading and writing are one pass each and
// no node is allocated on its own.
class CacheTree {
public:
    struct Node {
        std::uint32_t name_offset = 0;  // into the name arena
        std::uint32_t name_size = 0;    // empty for the root
        std::int32_t entry_count = -1;  // index entries the tree covers; -1 when it is not valid
        std::uint32_t end = 0;          // the position after this node's last descendant
        bool removed = false;           // dropped with its subtrees; not written
        git_oid id{};                   // only when entry_count >= 0
    };

    // Parses the extension's data. Error: "invalid cache tree ..." naming what is wrong.
    static util::Result<CacheTree> parse(std::span<const unsigned char> data);

    bool empty() const { return m_nodes.empty(); }
    std::span<const Node> nodes() const { return m_nodes; }
    std::string_view name(const Node& node) const { return {m_names.data() + node.name_offset, node.name_size}; }

    // The node of directory `dir` ("" for the root, "a/b" for a subdirectory) while it is in the
    // tree, valid or not; nullopt otherwise.
    std::optional<std::size_t> find(std::string_view dir) const;

    // Invalidates what a change of the index at `path` makes stale, as git does: every directory
    // above it, and the subtree of that name when `path` replaces a directory.
    void invalidate(std::string_view path);

    // Appends the extension's data (without its header) to `out`.
    void serialize(std::string& out) const;

private:
    // The child of node `parent` named `component`, if any.
    std::optional<std::size_t> child(std::size_t parent, std::string_view component) const;

    // Orders the subtrees of each node with many of them by name, for child().
    void sort_children();

    std::vector<Node> m_nodes;
    std::string m_names;
    // For each node, its range in `m_sorted` (empty when its few subtrees are scanned instead).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_sorted_range;
    std::vector<std::uint32_t> m_sorted;  // node positions, each node's subtrees ordered by name
};

}  // namespace git
