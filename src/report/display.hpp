#pragma once

#include "report/line_tree.hpp"
#include "report/renderer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

enum class DisplayMode : std::uint8_t { Live, Plain };

// What the display learns from its surroundings. The defaults read the process's own standard
// error and environment; tests replace them.
struct DisplayOptions {
    int fd = 2;
    std::optional<bool> is_terminal;                          // default: isatty(fd)
    std::function<std::optional<std::string>(std::string_view)> getenv;  // default: std::getenv
    std::optional<unsigned> width;                            // default: the terminal's columns
};

class Display;

// A handle to one line of a display. Cheap to copy, usable from any thread.
class Line {
public:
    Line(std::shared_ptr<Display> display, std::size_t index);

    // A new PENDING line appended to this line's children. Nothing is drawn yet.
    Line add_line(std::string message) const;
    void set_state(LineState state) const;
    void set_message(std::string message) const;
    void set_detail(std::string detail) const;
    // Appends captured bytes (a text, or a buffer taken over as it is kept: in memory or in its
    // spool's file); shown according to the verbosity when the line is final.
    void append_output(util::SpoolBuffer bytes) const;

    LineState state() const;
    std::string message() const;
    std::string detail() const;
    std::vector<Line> children() const;
    const std::shared_ptr<Display>& display() const { return m_display; }

private:
    std::shared_ptr<Display> m_display;
    std::size_t m_index;
};

// The status display: a tree of lines that the run's steps update from any thread. How it draws is
// decided once, at creation: plain mode prints a line for each change of state, with a line's
// output below it; live mode redraws the tree in place on the terminal (LiveFrame) and prints the
// output of interest when it closes. The text of both comes from a Renderer.
class Display : public std::enable_shared_from_this<Display> {
public:
    // Decides live or plain drawing once, from the terminal, `TERM` and `verbosity`.
    static std::shared_ptr<Display> create(Verbosity verbosity, DisplayOptions options = {});

    // The invisible root; the program's lines hang below it.
    Line root();
    DisplayMode mode() const;
    Verbosity verbosity() const;
    // Prints the table that ends a run in a log (plain mode, not quiet); on a terminal the live
    // block already says as much, and quiet says nothing.
    void print_summary(const std::vector<SummaryRow>& rows);
    // Turns unfinished lines CANCELLED, writes the end-of-run report and shows the cursor again.
    // Called once; later calls do nothing.
    void close();

    virtual ~Display();

protected:
    Display() = default;

private:
    friend class Line;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace report
