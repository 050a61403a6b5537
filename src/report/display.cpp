#include "report/display.hpp"

#include "report/frame_writer.hpp"
#include "report/style.hpp"
#include "report/text_width.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace report {

bool is_final(LineState state) {
    return state >= LineState::COMPLETED;
}

std::string_view label(LineState state) {
    switch (state) {
        case LineState::PENDING: return {};
        case LineState::STARTED: return "STARTED";
        case LineState::COMPLETED: return "COMPLETED";
        case LineState::WARN: return "WARN";
        case LineState::CANCELLED: return "CANCELLED";
        case LineState::FAILED: return "FAILED";
    }
    return {};
}

namespace {

// While a live display keeps the cursor hidden, a signal that ends the process must not leave
// the user's terminal without one. For the signals a user sends to stop a program whose
// disposition is still the default, a handler shows the cursor and lets the signal end the
// process as it would have. A handler installed later (the run's Ctrl-C watcher) takes
// precedence while it lives and puts this one back when it goes.
namespace cursor_rescue {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t rescue_fd = -1;
const void* owner = nullptr;  // the display that armed it
struct sigaction previous[std::size(signals)];
bool installed[std::size(signals)] = {};

extern "C" void show_cursor_and_die(int signo) {
    if (rescue_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(rescue_fd, "\x1b[?25h", 6);  // DECTCEM set: show
    }
    // SA_RESETHAND restored the default action; it ends the process once this handler returns.
    ::raise(signo);
}

void arm(const void* display, int fd) {
    if (owner != nullptr) {
        return;  // one display at a time draws live
    }
    owner = display;
    rescue_fd = fd;
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction current{};
        installed[i] = false;
        if (::sigaction(signals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;  // someone else handles or ignores it
        }
        struct sigaction action{};
        action.sa_handler = show_cursor_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        installed[i] = ::sigaction(signals[i], &action, &previous[i]) == 0;
    }
}

void disarm(const void* display) {
    if (owner != display) {
        return;
    }
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction current{};
        if (installed[i] && ::sigaction(signals[i], nullptr, &current) == 0 &&
            current.sa_handler == show_cursor_and_die) {
            ::sigaction(signals[i], &previous[i], nullptr);
        }
        installed[i] = false;
    }
    rescue_fd = -1;
    owner = nullptr;
}

}  // namespace cursor_rescue

using Clock = std::chrono::steady_clock;

// A live block is redrawn at most this often, however many lines change in between.
constexpr auto min_redraw_interval = std::chrono::milliseconds(50);
// Spinners advance at this pace.
constexpr auto spinner_interval = std::chrono::milliseconds(80);
constexpr unsigned default_columns = 80;

struct Node {
    std::optional<std::size_t> parent;
    std::string message;
    std::string detail;
    std::vector<std::size_t> children;
    std::string output;
    unsigned depth = 0;
    LineState state = LineState::PENDING;
    std::size_t spinner_tick = 0;
};

// Writes all of `bytes`; a failed write is given up, as the display must never stop the run.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

GetEnv process_getenv() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

}  // namespace

struct Display::Impl {
    mutable std::mutex mutex;
    std::vector<Node> lines;
    Verbosity verbosity = Verbosity::Normal;
    DisplayMode mode = DisplayMode::Plain;
    // Plain mode: symbols instead of labels, for a terminal that could have drawn live.
    bool terminal = false;
    bool styled = false;
    const Glyphs* glyphs = nullptr;
    int fd = 2;
    std::optional<unsigned> fixed_width;
    bool closed = false;
    std::atomic<bool> close_started = false;  // close() and the destructor may race

    // Live mode only.
    std::size_t attached = 0;  // lines with a lower index may be drawn
    FrameWriter frame;
    bool dirty = false;
    Clock::time_point last_draw{};
    std::condition_variable wake;
    bool stop_refresh = false;
    std::thread refresh;

    // ---- text of a line ----

    bool has_children(std::size_t i) const { return !lines[i].children.empty(); }

    std::string symbol(std::size_t i) const {
        const Node& n = lines[i];
        const bool parent = has_children(i);
        switch (n.state) {
            case LineState::PENDING: return paint(Style::Dim, glyphs->pending, styled);
            case LineState::STARTED:
                return parent ? paint(Style::Yellow, glyphs->pointer, styled)
                              : paint(Style::Dim, glyphs->pending, styled);
            case LineState::COMPLETED: return paint(Style::Green, glyphs->completed, styled);
            case LineState::WARN: return paint(Style::Yellow, glyphs->warning, styled);
            case LineState::CANCELLED:
                return parent ? paint(Style::Red, glyphs->pointer, styled)
                              : paint(Style::Dim, glyphs->cancelled, styled);
            case LineState::FAILED:
                return parent ? paint(Style::Red, glyphs->pointer, styled)
                              : paint(Style::Red, glyphs->failed, styled);
        }
        return {};
    }

    std::string detail_suffix(std::size_t i, InvalidBytes invalid) const {
        const Node& n = lines[i];
        if (n.detail.empty()) {
            return {};
        }
        const std::string dash_and_detail =
            fmt::format("{} {}", glyphs->dash, sanitize_line_text(n.detail, invalid));
        // Formatted rather than `" " + paint(...)`: GCC 12 at -O3 takes that concatenation for an
        // overlapping copy and warns (-Wrestrict).
        return fmt::format(" {}", paint(Style::Dim, dash_and_detail, styled));
    }

    // The messages of the line's ancestors of depth 2 or more and its own, joined by `sep`. The
    // first level holds the run's overall steps, which would only repeat on every line.
    std::string path(std::size_t i, std::string_view sep, InvalidBytes invalid,
                     LineBreaks breaks = LineBreaks::Replace) const {
        std::vector<std::size_t> chain{i};
        for (auto p = lines[i].parent; p && lines[*p].depth >= 2; p = lines[*p].parent) {
            chain.push_back(*p);
        }
        std::string out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!out.empty()) {
                out += sep;
            }
            out += sanitize_line_text(lines[*it].message, invalid, breaks);
        }
        return out;
    }

    std::string pointer_separator() const { return fmt::format(" {} ", glyphs->pointer); }

    std::string plain_line(std::size_t i) const {
        if (terminal) {
            return fmt::format("{} {}{}\n", symbol(i),
                               path(i, pointer_separator(), InvalidBytes::Keep, LineBreaks::Keep),
                               detail_suffix(i, InvalidBytes::Keep));
        }
        return fmt::format("[{}] {}{}\n", label(lines[i].state),
                           path(i, " > ", InvalidBytes::Keep, LineBreaks::Keep),
                           detail_suffix(i, InvalidBytes::Keep));
    }

    std::string live_line(std::size_t i) const {
        const Node& n = lines[i];
        std::string out(2 * (n.depth - 1), ' ');
        std::string message = sanitize_line_text(n.message, InvalidBytes::Replace);
        if (n.state == LineState::STARTED && !has_children(i)) {
            // The last frame is the finished one; a running line cycles through the others.
            std::size_t cycle = glyphs->spinner_len - 1;
            out += paint(Style::Yellow, glyphs->spinner[n.spinner_tick % cycle], styled);
            out += ' ';
            out += message;
        } else {
            out += symbol(i);
            out += ' ';
            out += n.state == LineState::FAILED && !has_children(i)
                       ? paint(Style::Red, message, styled)
                       : message;
        }
        out += detail_suffix(i, InvalidBytes::Replace);
        return out;
    }

    // ---- which lines are shown ----

    // Only a failure at the deepest level is shown when quiet, so each failure is shown once.
    bool suppressed(std::size_t i) const {
        if (verbosity != Verbosity::Quiet) {
            return false;
        }
        const Node& n = lines[i];
        if (n.state != LineState::FAILED) {
            return true;
        }
        return std::any_of(n.children.begin(), n.children.end(),
                           [&](std::size_t c) { return lines[c].state == LineState::FAILED; });
    }

    bool output_of_interest(std::size_t i) const {
        auto s = lines[i].state;
        return s == LineState::WARN || s == LineState::FAILED || verbosity == Verbosity::Verbose;
    }

    // Depth-first, parents before children, in the order added; the root is never shown. At
    // normal verbosity a finished, fully successful subtree collapses to its top line.
    std::vector<std::size_t> visible_lines() const {
        std::vector<std::size_t> out;
        const std::size_t count = std::min(attached, lines.size());
        if (count == 0) {
            return out;
        }
        // Children always have higher indices than their parent, so one backward pass settles
        // every subtree before its parent is looked at.
        std::vector<char> all_completed(count, 0);
        for (std::size_t i = count; i-- > 0;) {
            bool done = lines[i].state == LineState::COMPLETED;
            for (auto c : lines[i].children) {
                done = done && (c >= count || all_completed[c]);
            }
            all_completed[i] = done;
        }
        std::vector<std::size_t> stack(lines[0].children.rbegin(), lines[0].children.rend());
        while (!stack.empty()) {
            std::size_t i = stack.back();
            stack.pop_back();
            if (i >= count) {
                continue;
            }
            out.push_back(i);
            const auto& kids = lines[i].children;
            if (verbosity != Verbosity::Verbose && !kids.empty() && all_completed[i]) {
                continue;
            }
            stack.insert(stack.end(), kids.rbegin(), kids.rend());
        }
        return out;
    }

    // ---- drawing ----

    unsigned columns() const {
        if (fixed_width) {
            return *fixed_width;
        }
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
            return ws.ws_col;
        }
        return default_columns;
    }

    std::optional<unsigned> rows() const {
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
            return ws.ws_row;
        }
        return std::nullopt;
    }

    // `capped`: while the block is live it must fit the screen, as the cursor cannot move up
    // into the scrollback; the last frame is not redrawn again and may be taller.
    std::vector<std::string> compose_frame(bool capped) const {
        auto visible = visible_lines();
        // One column is kept free: a row filled to the last column leaves many terminals in a
        // pending-wrap state where erasing the rest of the row eats its last character.
        const std::size_t width = std::max(columns(), 2u) - 1;
        std::size_t omitted = 0;
        if (auto height = rows(); capped && height) {
            const std::size_t limit = *height > 1 ? *height - 1 : 1;
            if (visible.size() > limit) {
                omitted = visible.size() - (limit - 1);
                visible.resize(limit - 1);
            }
        }
        std::vector<std::string> out;
        out.reserve(visible.size() + 1);
        for (auto i : visible) {
            out.push_back(fit_to_width(live_line(i), width));
        }
        if (omitted > 0) {
            out.push_back(fit_to_width(
                paint(Style::Dim, fmt::format("{} {} more lines", glyphs->ellipsis, omitted), styled),
                width));
        }
        return out;
    }

    void draw(Clock::time_point now) {
        dirty = false;
        auto bytes = frame.redraw(compose_frame(true));
        if (!bytes.empty()) {
            write_all(fd, bytes);
            last_draw = now;
        }
    }

    // Draws at once when the last frame is old enough; otherwise the refresh thread draws when
    // the interval has passed, so a burst of changes costs one frame.
    void request_draw() {
        dirty = true;
        auto now = Clock::now();
        if (now - last_draw >= min_redraw_interval) {
            draw(now);
        }
        // Also after drawing: a new running line gives the sleeping refresh thread work.
        wake.notify_one();
    }

    bool any_spinner() const {
        auto visible = visible_lines();
        return std::any_of(visible.begin(), visible.end(), [&](std::size_t i) {
            return lines[i].state == LineState::STARTED && lines[i].children.empty();
        });
    }

    // Advances spinners and draws changes held back by the rate limit. With nothing spinning and
    // nothing pending it sleeps until the next change, so an idle display costs nothing.
    void refresh_loop() {
        std::unique_lock lock(mutex);
        auto next_tick = Clock::now() + spinner_interval;
        while (!stop_refresh) {
            const bool spinning = any_spinner();
            if (!spinning && !dirty) {
                wake.wait(lock);
                next_tick = Clock::now() + spinner_interval;
                continue;
            }
            auto deadline = spinning ? next_tick : last_draw + min_redraw_interval;
            if (spinning && dirty) {
                deadline = std::min(deadline, last_draw + min_redraw_interval);
            }
            wake.wait_until(lock, deadline);
            if (stop_refresh) {
                break;
            }
            auto now = Clock::now();
            if (spinning && now >= next_tick) {
                next_tick += spinner_interval;
                if (next_tick <= now) {
                    next_tick = now + spinner_interval;  // fell behind: skip ticks, don't race
                }
                for (auto i : visible_lines()) {
                    Node& n = lines[i];
                    if (n.state == LineState::STARTED && n.children.empty()) {
                        ++n.spinner_tick;
                        dirty = true;
                    }
                }
            }
            if (dirty && now - last_draw >= min_redraw_interval) {
                draw(now);
            }
        }
    }

    // ---- changes ----

    void handle_output(std::size_t i, bool after_append) {
        Node& n = lines[i];
        if (!output_of_interest(i) || suppressed(i)) {
            std::string().swap(n.output);
            return;
        }
        if (n.output.empty() || mode == DisplayMode::Live) {
            return;  // live mode keeps it for the report at close
        }
        std::string bytes;
        if (after_append) {
            // The line's own entry may be far above by now; repeat it so the output has a title.
            bytes += plain_line(i);
        }
        bytes += n.output;
        if (bytes.back() != '\n') {
            bytes += '\n';
        }
        bytes += '\n';
        write_all(fd, bytes);
        std::string().swap(n.output);
    }

    void set_state(std::size_t i, LineState state, bool during_close) {
        Node& n = lines[i];
        if (n.state == state) {
            return;
        }
        n.state = state;
        if (closed) {
            return;
        }
        if (mode == DisplayMode::Plain) {
            if (!label(state).empty() && !suppressed(i)) {
                write_all(fd, plain_line(i));
            }
        } else {
            attached = lines.size();
            if (!during_close) {
                request_draw();
            }
        }
        if (is_final(state)) {
            handle_output(i, false);
        }
    }

    void text_changed(std::size_t i) {
        if (!closed && mode == DisplayMode::Live && i < attached) {
            request_draw();
        }
    }

    void close() {
        if (close_started.exchange(true)) {
            return;
        }
        if (refresh.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop_refresh = true;
            }
            wake.notify_all();
            refresh.join();
        }
        std::lock_guard lock(mutex);
        for (std::size_t i = lines.size(); i-- > 1;) {
            if (lines[i].state == LineState::PENDING || lines[i].state == LineState::STARTED) {
                set_state(i, LineState::CANCELLED, true);
            }
        }
        closed = true;
        if (mode != DisplayMode::Live) {
            return;
        }
        attached = lines.size();
        std::string bytes = frame.redraw(compose_frame(false));
        std::string report;
        for (auto i : visible_lines()) {
            const Node& n = lines[i];
            if (n.output.empty() || !output_of_interest(i)) {
                continue;
            }
            report += fmt::format("\n{} {}\n", symbol(i),
                                  path(i, pointer_separator(), InvalidBytes::Keep));
            report += n.output;
            if (n.output.back() != '\n') {
                report += '\n';
            }
        }
        if (!report.empty()) {
            bytes += '\n';
            bytes += report;
        }
        bytes += "\x1b[?25h";  // DECTCEM set: show the cursor hidden at creation
        write_all(fd, bytes);
        cursor_rescue::disarm(this);
    }
};

// ---- Display ----

std::shared_ptr<Display> Display::create(Verbosity verbosity, DisplayOptions options) {
    std::shared_ptr<Display> display(new Display());
    display->m_impl = std::make_unique<Impl>();
    Impl& d = *display->m_impl;
    GetEnv getenv = options.getenv ? std::move(options.getenv) : process_getenv();
    const bool is_terminal = options.is_terminal.value_or(::isatty(options.fd) == 1);
    auto term = getenv("TERM");
    const bool live_possible = is_terminal && !(term && *term == "dumb");

    d.verbosity = verbosity;
    d.fd = options.fd;
    d.fixed_width = options.width;
    d.styled = styles_enabled(is_terminal, getenv);
    d.glyphs = unicode_supported(getenv) ? &unicode_glyphs() : &fallback_glyphs();
    const bool hidden = verbosity == Verbosity::Quiet || !live_possible;
    d.mode = hidden ? DisplayMode::Plain : DisplayMode::Live;
    d.terminal = hidden && live_possible;
    d.lines.emplace_back();  // the root: empty message, depth 0

    if (d.mode == DisplayMode::Live) {
        cursor_rescue::arm(&d, d.fd);
        write_all(d.fd, "\x1b[?25l");  // DECTCEM reset: hide the cursor while the block redraws
        d.refresh = std::thread([&d] { d.refresh_loop(); });
    }
    return display;
}

Line Display::root() {
    return Line(shared_from_this(), 0);
}

DisplayMode Display::mode() const {
    return m_impl->mode;
}

Verbosity Display::verbosity() const {
    return m_impl->verbosity;
}

void Display::close() {
    m_impl->close();
}

Display::~Display() {
    // Closing here too means the cursor comes back and unfinished lines are settled even when
    // the owner never got to call close().
    if (m_impl) {
        m_impl->close();
    }
}

// ---- Line ----

Line::Line(std::shared_ptr<Display> display, std::size_t index)
    : m_display(std::move(display)), m_index(index) {}

Line Line::add_line(std::string message) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.lines.size());
    Node n;
    n.parent = m_index;
    n.message = std::move(message);
    n.depth = d.lines[m_index].depth + 1;
    d.lines.push_back(std::move(n));
    const std::size_t index = d.lines.size() - 1;
    d.lines[m_index].children.push_back(index);
    return Line(m_display, index);
}

void Line::set_state(LineState state) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.lines.size());
    d.set_state(m_index, state, false);
}

void Line::set_message(std::string message) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.lines.size());
    d.lines[m_index].message = std::move(message);
    d.text_changed(m_index);
}

void Line::set_detail(std::string detail) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.lines.size());
    d.lines[m_index].detail = std::move(detail);
    d.text_changed(m_index);
}

void Line::append_output(std::string_view bytes) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.lines.size());
    d.lines[m_index].output.append(bytes);
    if (!d.closed && is_final(d.lines[m_index].state)) {
        d.handle_output(m_index, true);
    }
}

LineState Line::state() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.lines[m_index].state;
}

std::string Line::message() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.lines[m_index].message;
}

std::string Line::detail() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.lines[m_index].detail;
}

std::vector<Line> Line::children() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    std::vector<Line> out;
    out.reserve(d.lines[m_index].children.size());
    for (auto c : d.lines[m_index].children) {
        out.emplace_back(m_display, c);
    }
    return out;
}

}  // namespace report
