#pragma once

#include "util/spool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// Ordered: the maximum of several states is the state of their parent.
enum class LineState : std::uint8_t { PENDING, STARTED, COMPLETED, WARN, CANCELLED, FAILED };

// COMPLETED, WARN, CANCELLED and FAILED end a line's work.
bool is_final(LineState state);

// "STARTED", "COMPLETED", ...; empty for PENDING, which has no label.
std::string_view label(LineState state);

enum class Verbosity : std::uint8_t { Quiet = 0, Normal = 1, Verbose = 2 };

// One line of a display: what its owner set, and where it hangs.
struct LineNode {
    std::optional<std::size_t> parent;  // none for the root
    std::string message;
    std::string detail;
    std::vector<std::size_t> children;  // in the order added
    util::SpoolBuffer output;           // captured bytes not yet shown or dropped
    unsigned depth = 0;                 // 0 for the root, 1 for its children
    LineState state = LineState::PENDING;
    std::size_t spinner_tick = 0;
};

// The lines of a display in the order they were added. Index 0 is the root, which is never shown;
// a child always has a higher index than its parent. Not synchronised: its owner guards it.
class LineTree {
public:
    static constexpr std::size_t root = 0;

    LineTree();

    // Appends a PENDING line with `message` to the children of `parent`; returns its index.
    std::size_t add(std::size_t parent, std::string message);

    LineNode& operator[](std::size_t i) { return m_lines[i]; }
    const LineNode& operator[](std::size_t i) const { return m_lines[i]; }
    std::size_t size() const { return m_lines.size(); }
    bool has_children(std::size_t i) const { return !m_lines[i].children.empty(); }
    // A running line without children, drawn live with a spinner.
    bool spinning(std::size_t i) const;

private:
    std::vector<LineNode> m_lines;
};

// Which lines are shown, and whose output, at a verbosity.

// Whether line `i` is left out altogether. Only quiet leaves lines out: it shows a failure at the
// deepest level only, so that each failure is shown once.
bool suppressed(const LineTree& tree, std::size_t i, Verbosity verbosity);

// Whether the captured output of line `i` is shown: for warnings and failures, and for every line
// when verbose.
bool output_of_interest(const LineTree& tree, std::size_t i, Verbosity verbosity);

// The lines among the first `attached` to draw, depth-first, parents before children, in the order
// added; never the root. Except when verbose, a finished, fully successful subtree collapses to its
// top line.
std::vector<std::size_t> visible_lines(const LineTree& tree, std::size_t attached, Verbosity verbosity);

}  // namespace report
