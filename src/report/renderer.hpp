#pragma once

#include "report/line_tree.hpp"
#include "report/style.hpp"
#include "report/text_width.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// How a plain display starts its lines: with the state's label and a path joined by " > ", as in
// a file or on a terminal that cannot draw live; or, on a terminal that could have drawn live but
// prints because it is quiet, with the state's symbol and a path joined by the pointer.
enum class PlainLines : std::uint8_t { Labels, Symbols };

// Whether output printed below a line in plain mode repeats the line first: output that arrives
// after the line was printed needs a title, as the line may be far above by now.
enum class OutputTitle : std::uint8_t { None, RepeatLine };

// One pattern's row in the table that ends a run in a log.
struct SummaryRow {
    std::string config;   // the configuration's name, as its line shows it
    std::string pattern;
    std::size_t files = 0;
    std::optional<std::size_t> changed;  // none where nothing is staged
    std::optional<std::chrono::nanoseconds> duration;  // none for a pattern that never started
    LineState state = LineState::PENDING;
};

// Where text is written piece by piece.
using TextSink = std::function<void(std::string_view)>;

// How much of a long text the display gathers before it writes.
inline constexpr std::size_t write_size = 65536;

// The text of a display: lines, live frames and the end-of-run report, made from the line tree
// alone. It writes nothing and asks no terminal, so tests can check every form directly.
class Renderer {
public:
    // `glyphs` and `styled` as the terminal allows; `plain` for the lines of plain mode.
    Renderer(Verbosity verbosity, const Glyphs& glyphs, bool styled, PlainLines plain);

    Verbosity verbosity() const { return m_verbosity; }

    // One printed line of plain mode, ending in a line feed: "[FAILED] a.yml > *.js > eslint -
    // detail". Line feeds in a message stay, as printed lines are never redrawn.
    std::string plain_line(const LineTree& tree, std::size_t i) const;

    // The output of line `i` as plain mode prints it below the line: `title`, the output ending in a
    // line feed, and an empty line. Passed to `sink` in pieces, so that a long output is copied
    // from where it is kept and never gathered into one string.
    void plain_output(const LineTree& tree, std::size_t i, OutputTitle title, const TextSink& sink) const;
    std::string plain_output(const LineTree& tree, std::size_t i, OutputTitle title) const;

    // One row of the live block, before it is cut to the terminal's width: indentation by depth, a
    // spinner frame or the state's symbol, the message, the detail.
    std::string live_line(const LineTree& tree, std::size_t i) const;

    // The rows of the live block: the visible lines among the first `attached`, each cut to fit a
    // terminal of `columns`. With `screen_rows`, a block taller than the screen ends in a row that
    // counts the lines left out, so that it fits: the cursor cannot move up into the scrollback to
    // redraw it. Without, every visible line is a row (the last frame, which is not redrawn).
    std::vector<std::string> frame(const LineTree& tree, std::size_t attached, unsigned columns,
                                   std::optional<unsigned> screen_rows) const;

    // What follows the last live frame: the output of interest of every visible line, each under a
    // title of the line's symbol and path, after an empty line; nothing when there is none.
    // Passed to `sink` in pieces, as plain_output().
    void report(const LineTree& tree, const TextSink& sink) const;
    std::string report(const LineTree& tree) const;

    // The table a run in a log ends with: a row per pattern with its files, how many of them
    // changed, its time and how it ended, after an empty line; empty without rows.
    std::string summary(const std::vector<SummaryRow>& rows) const;

private:
    std::string symbol(const LineTree& tree, std::size_t i) const;
    std::string detail_suffix(const LineTree& tree, std::size_t i, InvalidBytes invalid) const;
    std::string path(const LineTree& tree, std::size_t i, std::string_view sep, InvalidBytes invalid,
                     LineBreaks breaks = LineBreaks::Replace) const;
    std::string pointer_separator() const;

    Verbosity m_verbosity;
    const Glyphs* m_glyphs;
    bool m_styled;
    PlainLines m_plain;
};

}  // namespace report
