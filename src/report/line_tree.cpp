/*
 * Keeps a display's lines in one vector with the root at index 0. Each node stores its parent,
 * depth, child indices and state, and a child is always appended after its parent. Free functions
 * read this tree to decide what a display shows: labels and finality of states, quiet-mode
 * suppression, whether output is worth printing, and the preorder list of lines a live block
 * draws.
 */
#include "report/line_tree.hpp"

#include <algorithm>
#include <cassert>

namespace report {

bool is_final(LineState state) {
    // Relies on enum order: COMPLETED and every enumerator declared after it count as final.
    return state >= LineState::COMPLETED;
}

std::string_view label(LineState state) {
    switch (state) {
        // PENDING has no label and yields an empty view.
        case LineState::PENDING: return {};
        case LineState::STARTED: return "STARTED";
        case LineState::COMPLETED: return "COMPLETED";
        case LineState::WARN: return "WARN";
        case LineState::CANCELLED: return "CANCELLED";
        case LineState::FAILED: return "FAILED";
    }
    return {};
}

LineTree::LineTree() {
    m_lines.emplace_back();  // the root: empty message, depth 0
}

std::size_t LineTree::add(std::size_t parent, std::string message) {
    assert(parent < m_lines.size());
    LineNode n;
    n.parent = parent;
    n.message = std::move(message);
    n.depth = m_lines[parent].depth + 1;
    m_lines.push_back(std::move(n));
    const std::size_t index = m_lines.size() - 1;
    m_lines[parent].children.push_back(index);
    return index;
}

bool LineTree::spinning(std::size_t i) const {
    return m_lines[i].state == LineState::STARTED && m_lines[i].children.empty();
}

// In Quiet mode, only a FAILED line with no FAILED child survives, so a failure is reported once,
// at its deepest line; other verbosities suppress nothing.
bool suppressed(const LineTree& tree, std::size_t i, Verbosity verbosity) {
    if (verbosity != Verbosity::Quiet) {
        return false;
    }
    const LineNode& n = tree[i];
    if (n.state != LineState::FAILED) {
        return true;
    }
    return std::any_of(n.children.begin(), n.children.end(),
                       [&](std::size_t c) { return tree[c].state == LineState::FAILED; });
}

bool output_of_interest(const LineTree& tree, std::size_t i, Verbosity verbosity) {
    auto s = tree[i].state;
    return s == LineState::WARN || s == LineState::FAILED || verbosity == Verbosity::Verbose;
}

// Only the first `attached` lines are considered; later ones, and children pointing past them, are
// ignored. The result is a preorder walk from the root's children.
std::vector<std::size_t> visible_lines(const LineTree& tree, std::size_t attached, Verbosity verbosity) {
    std::vector<std::size_t> out;
    const std::size_t count = std::min(attached, tree.size());
    if (count == 0) {
        return out;
    }
    // Children always have higher indices than their parent, so one backward pass settles
    // every subtree before its parent is looked at.
    std::vector<char> all_completed(count, 0);
    for (std::size_t i = count; i-- > 0;) {
        bool done = tree[i].state == LineState::COMPLETED;
        for (auto c : tree[i].children) {
            // A child beyond `count` counts as completed, so it does not hold its parent open.
            done = done && (c >= count || all_completed[c]);
        }
        all_completed[i] = done;
    }
    const auto& top = tree[LineTree::root].children;
    // Pushed in reverse so the first child is popped first, keeping the list in insertion order.
    std::vector<std::size_t> stack(top.rbegin(), top.rend());
    while (!stack.empty()) {
        std::size_t i = stack.back();
        stack.pop_back();
        if (i >= count) {
            continue;
        }
        out.push_back(i);
        const auto& kids = tree[i].children;
        // Outside Verbose, a parent whose whole subtree completed is listed but its children are
        // collapsed.
        if (verbosity != Verbosity::Verbose && !kids.empty() && all_completed[i]) {
            continue;
        }
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

}  // namespace report
