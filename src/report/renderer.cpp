#include "report/renderer.hpp"

#include "report/duration.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace report {

namespace {

// Copies captured output to `sink` from where it is kept. If part of it cannot be read back from
// its file, says so where it breaks off rather than end short without a word.
void write_output(const util::SpoolBuffer& output, const TextSink& sink) {
    if (!output.read(sink)) {
        sink("\n[the rest of this output could not be read back]\n");
    }
}

}  // namespace

Renderer::Renderer(Verbosity verbosity, const Glyphs& glyphs, bool styled, PlainLines plain)
    : m_verbosity(verbosity), m_glyphs(&glyphs), m_styled(styled), m_plain(plain) {}

std::string Renderer::symbol(const LineTree& tree, std::size_t i) const {
    const bool parent = tree.has_children(i);
    switch (tree[i].state) {
        case LineState::PENDING: return paint(Style::Dim, m_glyphs->pending, m_styled);
        case LineState::STARTED:
            return parent ? paint(Style::Yellow, m_glyphs->pointer, m_styled)
                          : paint(Style::Dim, m_glyphs->pending, m_styled);
        case LineState::COMPLETED: return paint(Style::Green, m_glyphs->completed, m_styled);
        case LineState::WARN: return paint(Style::Yellow, m_glyphs->warning, m_styled);
        // A finished parent shows how it ended with the glyph of that end, not the pointer of a
        // running one: without colours the two would look the same.
        case LineState::CANCELLED: return paint(Style::Dim, m_glyphs->cancelled, m_styled);
        case LineState::FAILED: return paint(Style::Red, m_glyphs->failed, m_styled);
    }
    return {};
}

std::string Renderer::detail_suffix(const LineTree& tree, std::size_t i, InvalidBytes invalid) const {
    const LineNode& n = tree[i];
    if (n.detail.empty()) {
        return {};
    }
    const std::string dash_and_detail =
        fmt::format("{} {}", m_glyphs->dash, sanitize_line_text(n.detail, invalid));
    // Formatted rather than `" " + paint(...)`: GCC 12 at -O3 takes that concatenation for an
    // overlapping copy and warns (-Wrestrict).
    return fmt::format(" {}", paint(Style::Dim, dash_and_detail, m_styled));
}

// The messages of the line's ancestors of depth 2 or more and its own, joined by `sep`. The first
// level holds the run's overall steps, which would only repeat on every line.
std::string Renderer::path(const LineTree& tree, std::size_t i, std::string_view sep, InvalidBytes invalid,
                           LineBreaks breaks) const {
    std::vector<std::size_t> chain{i};
    for (auto p = tree[i].parent; p && tree[*p].depth >= 2; p = tree[*p].parent) {
        chain.push_back(*p);
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) {
            out += sep;
        }
        out += sanitize_line_text(tree[*it].message, invalid, breaks);
    }
    return out;
}

std::string Renderer::pointer_separator() const {
    return fmt::format(" {} ", m_glyphs->pointer);
}

std::string Renderer::plain_line(const LineTree& tree, std::size_t i) const {
    if (m_plain == PlainLines::Symbols) {
        return fmt::format("{} {}{}\n", symbol(tree, i),
                           path(tree, i, pointer_separator(), InvalidBytes::Keep, LineBreaks::Keep),
                           detail_suffix(tree, i, InvalidBytes::Keep));
    }
    return fmt::format("[{}] {}{}\n", label(tree[i].state), path(tree, i, " > ", InvalidBytes::Keep, LineBreaks::Keep),
                       detail_suffix(tree, i, InvalidBytes::Keep));
}

void Renderer::plain_output(const LineTree& tree, std::size_t i, OutputTitle title, const TextSink& sink) const {
    const util::SpoolBuffer& output = tree[i].output;
    if (title == OutputTitle::RepeatLine) {
        sink(plain_line(tree, i));
    }
    write_output(output, sink);
    // The printed line ends in a line feed, so an empty output after it needs none of its own.
    const bool ends_line = output.empty() ? title == OutputTitle::RepeatLine : output.back() == '\n';
    sink(ends_line ? "\n" : "\n\n");
}

std::string Renderer::plain_output(const LineTree& tree, std::size_t i, OutputTitle title) const {
    std::string bytes;
    plain_output(tree, i, title, [&](std::string_view piece) { bytes += piece; });
    return bytes;
}

std::string Renderer::live_line(const LineTree& tree, std::size_t i) const {
    const LineNode& n = tree[i];
    std::string out(2 * (n.depth - 1), ' ');
    std::string message = sanitize_line_text(n.message, InvalidBytes::Replace);
    if (tree.spinning(i)) {
        // The last frame is the finished one; a running line cycles through the others.
        std::size_t cycle = m_glyphs->spinner_len - 1;
        out += paint(Style::Yellow, m_glyphs->spinner[n.spinner_tick % cycle], m_styled);
        out += ' ';
        out += message;
    } else {
        out += symbol(tree, i);
        out += ' ';
        out += n.state == LineState::FAILED && !tree.has_children(i) ? paint(Style::Red, message, m_styled)
                                                                      : message;
    }
    out += detail_suffix(tree, i, InvalidBytes::Replace);
    return out;
}

std::vector<std::string> Renderer::frame(const LineTree& tree, std::size_t attached, unsigned columns,
                                         std::optional<unsigned> screen_rows) const {
    auto visible = visible_lines(tree, attached, m_verbosity);
    // One column is kept free: a row filled to the last column leaves many terminals in a
    // pending-wrap state where erasing the rest of the row eats its last character.
    const std::size_t width = std::max(columns, 2u) - 1;
    std::size_t omitted = 0;
    if (screen_rows) {
        // The row below the block, where the cursor waits, takes one more.
        const std::size_t limit = *screen_rows > 1 ? *screen_rows - 1 : 1;
        if (visible.size() > limit) {
            omitted = visible.size() - (limit - 1);
            visible.resize(limit - 1);
        }
    }
    std::vector<std::string> out;
    out.reserve(visible.size() + 1);
    for (auto i : visible) {
        out.push_back(fit_to_width(live_line(tree, i), width));
    }
    if (omitted > 0) {
        out.push_back(fit_to_width(
            paint(Style::Dim, fmt::format("{} {} more lines", m_glyphs->ellipsis, omitted), m_styled), width));
    }
    return out;
}

void Renderer::report(const LineTree& tree, const TextSink& sink) const {
    bool first = true;
    for (auto i : visible_lines(tree, tree.size(), m_verbosity)) {
        const LineNode& n = tree[i];
        if (n.output.empty() || !output_of_interest(tree, i, m_verbosity)) {
            continue;
        }
        // The first is set off from the tree by an empty line.
        sink(fmt::format("{}\n{} {}{}\n", first ? "\n" : "", symbol(tree, i),
                         path(tree, i, pointer_separator(), InvalidBytes::Keep), detail_suffix(tree, i, InvalidBytes::Keep)));
        first = false;
        write_output(n.output, sink);
        if (n.output.back() != '\n') {
            sink("\n");
        }
    }
}

std::string Renderer::report(const LineTree& tree) const {
    std::string bytes;
    report(tree, [&](std::string_view piece) { bytes += piece; });
    return bytes;
}

std::string Renderer::summary(const std::vector<SummaryRow>& rows) const {
    if (rows.empty()) {
        return {};
    }
    struct Cells {
        std::string pattern, files, changed, time, result;
    };
    std::vector<Cells> cells;
    cells.push_back({"Pattern", "Files", "Changed", "Time", "Result"});
    for (const SummaryRow& row : rows) {
        cells.push_back({
            sanitize_line_text(row.config, InvalidBytes::Keep) + " > " + sanitize_line_text(row.pattern, InvalidBytes::Keep),
            std::to_string(row.files),
            row.changed ? std::to_string(*row.changed) : "-",
            row.duration ? format_duration(*row.duration) : "-",
            std::string(label(row.state)),
        });
    }
    // Times take as wide a column as the widest below ten minutes ("9m 59s"), so that the table
    // keeps its shape from run to run.
    std::size_t widths[4] = {0, 0, 0, 6};
    for (const Cells& c : cells) {
        widths[0] = std::max(widths[0], display_width(c.pattern));
        widths[1] = std::max(widths[1], c.files.size());
        widths[2] = std::max(widths[2], c.changed.size());
        widths[3] = std::max(widths[3], c.time.size());
    }
    std::string out = "\n";
    for (const Cells& c : cells) {
        out += c.pattern;
        out.append(widths[0] - display_width(c.pattern), ' ');
        out += fmt::format("  {:>{}}  {:>{}}  {:>{}}  {}\n", c.files, widths[1], c.changed, widths[2], c.time,
                           widths[3], c.result);
    }
    return out;
}

}  // namespace report
