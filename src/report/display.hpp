#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    // Appends captured bytes; shown according to the verbosity when the line is final.
    void append_output(std::string_view bytes) const;

    LineState state() const;
    std::string message() const;
    std::string detail() const;
    std::vector<Line> children() const;
    std::size_t index() const { return m_index; }
    const std::shared_ptr<Display>& display() const { return m_display; }

private:
    std::shared_ptr<Display> m_display;
    std::size_t m_index;
};

class Display : public std::enable_shared_from_this<Display> {
public:
    // Decides live or plain drawing once, from the terminal, `TERM` and `verbosity`.
    static std::shared_ptr<Display> create(Verbosity verbosity, DisplayOptions options = {});

    // The invisible root; the program's lines hang below it.
    Line root();
    DisplayMode mode() const;
    Verbosity verbosity() const;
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
