/*
 * Parses the index's TREE extension into a flat, depth-first node list, finds directories by path,
 * marks nodes stale or removed as index paths change, and writes the list back. parse fills
 * m_nodes and m_names in one pass, then calls sort_children, whose per-node sorted ranges let
 * child() binary search. find and invalidate both walk path components through child(). Removed
 * nodes stay in m_nodes, so every end still skips a whole subtree; child() passes over them and
 * serialize leaves them out.
 */
#include "git/index/cache_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace git {
namespace {

util::Error invalid(std::string what) { return util::Error("invalid cache tree: " + std::move(what)); }

// A decimal number ending in `stop`, read from `p` onwards; advances `p` past `stop`.
bool read_number(const unsigned char*& p, const unsigned char* end, char stop, long long& value) {
    // from_chars takes a leading '-', so git's "-1" for an invalid tree reads as -1; it takes no
    // '+' or spaces.
    const char* first = reinterpret_cast<const char*>(p);
    const char* last = reinterpret_cast<const char*>(end);
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // Fails on no digits, on overflow, and on a number that reaches the end or is followed by
    // anything but `stop`.
    if (ec != std::errc() || ptr == last || *ptr != stop) {
        return false;
    }
    p = reinterpret_cast<const unsigned char*>(ptr) + 1;
    return true;
}

}  // namespace

util::Result<CacheTree> CacheTree::parse(std::span<const unsigned char> data) {
    CacheTree tree;
    const unsigned char* p = data.data();
    const unsigned char* const end = data.data() + data.size();
    // Subtrees still to come for each open node, innermost last.
    std::vector<std::pair<std::size_t, long long>> open;
    while (p < end) {
        const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (nul == nullptr) {
            return util::fail(invalid("a name is not terminated"));
        }
        Node node;
        node.name_offset = static_cast<std::uint32_t>(tree.m_names.size());
        node.name_size = static_cast<std::uint32_t>(nul - p);
        tree.m_names.append(reinterpret_cast<const char*>(p), node.name_size);
        p = nul + 1;
        long long entries = 0;
        long long subtrees = 0;
        // Every subtree takes at least five bytes (empty name, NUL, two digits, a space, a
        // newline), so a count above the data size can never be met.
        if (!read_number(p, end, ' ', entries) || !read_number(p, end, '\n', subtrees) || subtrees < 0 ||
            entries > INT32_MAX || subtrees > static_cast<long long>(data.size())) {
            return util::fail(invalid("bad entry or subtree count"));
        }
        // Any negative count becomes -1, and no tree id follows it.
        node.entry_count = entries < 0 ? -1 : static_cast<std::int32_t>(entries);
        if (node.entry_count >= 0) {
            if (end - p < GIT_OID_RAWSZ) {
                return util::fail(invalid("a tree id is truncated"));
            }
            std::memcpy(node.id.id, p, GIT_OID_RAWSZ);
            p += GIT_OID_RAWSZ;
        }
        // Rejects a second top-level node after the root closed, and a node under a parent whose
        // announced count is used up.
        if (open.empty() ? !tree.m_nodes.empty() : open.back().second == 0) {
            return util::fail(invalid("more subtrees than announced"));
        }
        if (!open.empty()) {
            --open.back().second;
        }
        tree.m_nodes.push_back(node);
        // Pushed even with no subtrees; the loop below closes it at once.
        open.emplace_back(tree.m_nodes.size() - 1, subtrees);
        // Closing cascades: with root "1 1" and child "a" "0 0", the child closes with end 2,
        // which leaves the root's count at 0, so it closes with end 2 too.
        while (!open.empty() && open.back().second == 0) {
            tree.m_nodes[open.back().first].end = static_cast<std::uint32_t>(tree.m_nodes.size());
            open.pop_back();
        }
    }
    if (!open.empty()) {
        return util::fail(invalid("fewer subtrees than announced"));
    }
    tree.sort_children();
    return tree;
}

void CacheTree::sort_children() {
    // Only directories with many subdirectories are worth it: the others are scanned.
    constexpr std::size_t scanned = 16;
    m_sorted_range.assign(m_nodes.size(), {0, 0});
    for (std::size_t parent = 0; parent < m_nodes.size(); ++parent) {
        const auto first = static_cast<std::uint32_t>(m_sorted.size());
        for (std::size_t c = parent + 1; c < m_nodes[parent].end; c = m_nodes[c].end) {
            m_sorted.push_back(static_cast<std::uint32_t>(c));
        }
        const std::size_t count = m_sorted.size() - first;
        if (count <= scanned) {
            // Dropping the pushed positions leaves the range {0, 0}, which child() takes to mean
            // scanning.
            m_sorted.resize(first);
            continue;
        }
        std::sort(m_sorted.begin() + first, m_sorted.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return name(m_nodes[a]) < name(m_nodes[b]); });
        m_sorted_range[parent] = {first, static_cast<std::uint32_t>(count)};
    }
}

std::optional<std::size_t> CacheTree::child(std::size_t parent, std::string_view component) const {
    // Removed nodes stay in the sorted range, so the match found is checked for removed after the
    // search.
    if (parent < m_sorted_range.size() && m_sorted_range[parent].second != 0) {
        const auto [first, count] = m_sorted_range[parent];
        const auto begin = m_sorted.begin() + first;
        const auto end = begin + count;
        const auto at = std::lower_bound(begin, end, component,
                                         [&](std::uint32_t c, std::string_view name_) { return name(m_nodes[c]) < name_; });
        if (at != end && !m_nodes[*at].removed && name(m_nodes[*at]) == component) {
            return *at;
        }
        return std::nullopt;
    }
    for (std::size_t i = parent + 1; i < m_nodes[parent].end; i = m_nodes[i].end) {
        if (!m_nodes[i].removed && name(m_nodes[i]) == component) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> CacheTree::find(std::string_view dir) const {
    // A removed root means nothing is found, not even "".
    if (m_nodes.empty() || m_nodes[0].removed) {
        return std::nullopt;
    }
    std::size_t node = 0;
    while (!dir.empty()) {
        const std::size_t slash = dir.find('/');
        const auto found = child(node, dir.substr(0, slash));
        if (!found) {
            return std::nullopt;
        }
        node = *found;
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    }
    return node;
}

void CacheTree::invalidate(std::string_view path) {
    if (m_nodes.empty()) {
        return;
    }
    std::size_t node = 0;
    for (;;) {
        // Every node on the way, the root included, loses its id before the walk goes deeper.
        m_nodes[node].entry_count = -1;
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos) {
            // A file where a subtree of that name was: the subtree cannot stand.
            if (const auto sub = child(node, path)) {
                // The range from the subtree to its end covers the subtree and all its
                // descendants.
                for (std::size_t i = *sub; i < m_nodes[*sub].end; ++i) {
                    m_nodes[i].removed = true;
                }
            }
            return;
        }
        const auto sub = child(node, path.substr(0, slash));
        // A directory missing from the tree: the nodes above it are already invalidated, and
        // nothing lies below.
        if (!sub) {
            return;
        }
        node = *sub;
        path.remove_prefix(slash + 1);
        if (path.empty()) {
            // A sparse directory entry ("dir/"): the directory's own tree changes with it.
            m_nodes[node].entry_count = -1;
            return;
        }
    }
}

void CacheTree::serialize(std::string& out) const {
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        const Node& node = m_nodes[i];
        if (node.removed) {
            continue;
        }
        // Counts only subtrees still present, so the written count matches the nodes that follow.
        std::size_t subtrees = 0;
        for (std::size_t c = i + 1; c < node.end; c = m_nodes[c].end) {
            subtrees += m_nodes[c].removed ? 0 : 1;
        }
        out.append(name(node));
        out.push_back('\0');
        // A stale node writes "-1" and, just below, no id.
        out.append(fmt::format("{} {}\n", node.entry_count, subtrees));
        if (node.entry_count >= 0) {
            out.append(reinterpret_cast<const char*>(node.id.id), GIT_OID_RAWSZ);
        }
    }
}

}  // namespace git
