/*
 * Keeps the status display's line tree behind one mutex and turns each change into output.
 * Display::create picks plain or live drawing once. Every Line handle locks the mutex, edits the
 * tree and hands on to Impl, which in plain mode writes at once and in live mode asks the
 * LiveFrame to redraw. A line's captured output is written when the line becomes final in plain
 * mode, or kept for the report at close in live mode. close, which runs at most once and also from
 * the destructor, stops the frame and cancels unfinished lines. It then marks the display closed,
 * so later changes only update the tree, and finishes the frame.
 */
#include "report/display.hpp"

#include "report/live_frame.hpp"
#include "report/renderer.hpp"
#include "report/style.hpp"
#include "util/io.hpp"

#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <mutex>

namespace report {
namespace {

// The value is copied into the optional, so it does not point into the environment; an unset
// variable gives nullopt, unlike one set to an empty value.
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

// The lines, guarded by one mutex, and what becomes of their changes: printed at once in plain
// mode, or drawn by the live frame.
struct Display::Impl {
    Impl(DisplayMode mode_, const Renderer& renderer_, int fd_) : mode(mode_), renderer(renderer_), fd(fd_) {}

    // Guards the tree and `closed`; the LiveFrame is constructed with this same mutex and tree.
    mutable std::mutex mutex;
    LineTree tree;
    const DisplayMode mode;
    const Renderer renderer;
    const int fd;
    // Set under the mutex at the end of close; afterwards state changes still update the tree but
    // print and draw nothing.
    bool closed = false;
    std::atomic<bool> close_started = false;  // close() and the destructor may race
    std::unique_ptr<LiveFrame> live;          // live mode only

    Verbosity verbosity() const { return renderer.verbosity(); }

    // `after_append` is true when the bytes arrived after the line was already final, so its state
    // line has been printed before; in that case the renderer is asked for
    // OutputTitle::RepeatLine.
    void handle_output(std::size_t i, bool after_append) {
        LineNode& n = tree[i];
        // Output that the verbosity does not call for is dropped here, so it is not kept until
        // close.
        if (!output_of_interest(tree, i, verbosity()) || suppressed(tree, i, verbosity())) {
            n.output.clear();
            return;
        }
        if (n.output.empty() || mode == DisplayMode::Live) {
            return;  // live mode keeps it for the report at close
        }
        // A display that cannot write must not stop the run: a failed write is given up. A long
        // output goes out in parts, as it is read from where it is kept.
        std::string bytes;
        // Pieces are gathered and written whenever at least write_size bytes have built up, then
        // the remainder once at the end, so a spooled output is never held whole in one string.
        renderer.plain_output(tree, i, after_append ? OutputTitle::RepeatLine : OutputTitle::None,
                              [&](std::string_view piece) {
                                  bytes += piece;
                                  if (bytes.size() >= write_size) {
                                      (void)util::write_all(fd, bytes);
                                      bytes.clear();
                                  }
                              });
        (void)util::write_all(fd, bytes);
        // Cleared after writing, so a later append to the same final line writes only the new
        // bytes.
        n.output.clear();
    }

    void set_state(std::size_t i, LineState state, bool during_close) {
        LineNode& n = tree[i];
        // Setting the same state twice does nothing, so repeated calls neither print nor redraw.
        if (n.state == state) {
            return;
        }
        n.state = state;
        if (closed) {
            return;
        }
        if (mode == DisplayMode::Plain) {
            // A state whose label is empty, or a suppressed line, prints no line in plain mode.
            if (!label(state).empty() && !suppressed(tree, i, verbosity())) {
                (void)util::write_all(fd, renderer.plain_line(tree, i));
            }
        } else {
            live->attach_all();
            // During close no draw is requested; live->finish() follows once every unfinished line
            // is settled.
            if (!during_close) {
                live->request_draw();
            }
        }
        // Reaching a final state is the moment its output is handled; output appended later goes
        // through append_output instead.
        if (is_final(state)) {
            handle_output(i, false);
        }
    }

    void text_changed(std::size_t i) {
        // Plain mode prints a message or detail only with the next change of state; live mode
        // redraws only when the line is attached to the frame.
        if (!closed && mode == DisplayMode::Live && live->attached(i)) {
            live->request_draw();
        }
    }

    void close() {
        // Only the first caller gets past this; a concurrent second caller returns at once,
        // possibly before the first has finished.
        if (close_started.exchange(true)) {
            return;
        }
        if (live) {
            live->stop();
        }
        std::lock_guard lock(mutex);
        // Visits indices from tree.size() - 1 down to 1, skipping index 0; with four nodes it
        // visits 3, 2 and 1.
        for (std::size_t i = tree.size(); i-- > 1;) {
            if (tree[i].state == LineState::PENDING || tree[i].state == LineState::STARTED) {
                set_state(i, LineState::CANCELLED, true);
            }
        }
        // Set after the cancellations, so they are still printed in plain mode.
        closed = true;
        if (live) {
            live->finish();
        }
    }
};

// ---- Display ----

std::shared_ptr<Display> Display::create(Verbosity verbosity, DisplayOptions options) {
    GetEnv getenv = options.getenv ? std::move(options.getenv) : process_getenv();
    // An explicit is_terminal wins; otherwise isatty on the display's own descriptor decides.
    const bool is_terminal = options.is_terminal.value_or(::isatty(options.fd) == 1);
    auto term = getenv("TERM");
    const bool live_possible = is_terminal && !(term && *term == "dumb");
    // Plain mode is used when quiet or when live drawing is impossible; TERM=dumb on a terminal
    // also ends up here.
    const bool hidden = verbosity == Verbosity::Quiet || !live_possible;
    // Symbols are used only when plain mode comes from quiet on a live-capable terminal, for
    // example quiet on xterm; a pipe or a dumb terminal gets Labels.
    const Renderer renderer(verbosity, unicode_supported(getenv) ? unicode_glyphs() : fallback_glyphs(),
                            styles_enabled(is_terminal, getenv),
                            hidden && live_possible ? PlainLines::Symbols : PlainLines::Labels);

    // Created with `new`, because the constructor is protected and make_shared cannot reach it.
    std::shared_ptr<Display> display(new Display());
    display->m_impl = std::make_unique<Impl>(hidden ? DisplayMode::Plain : DisplayMode::Live, renderer, options.fd);
    Impl& d = *display->m_impl;
    if (d.mode == DisplayMode::Live) {
        // Built after Impl, because it is given references to Impl's mutex, tree and renderer; it
        // starts at once.
        d.live = std::make_unique<LiveFrame>(d.mutex, d.tree, d.renderer, d.fd, options.width);
        d.live->start();
    }
    return display;
}

// shared_from_this needs the Display to be owned by a shared_ptr, which create guarantees.
Line Display::root() {
    return Line(shared_from_this(), LineTree::root);
}

DisplayMode Display::mode() const {
    return m_impl->mode;
}

Verbosity Display::verbosity() const {
    return m_impl->verbosity();
}

void Display::print_summary(const std::vector<SummaryRow>& rows) {
    Impl& d = *m_impl;
    std::lock_guard lock(d.mutex);
    // Writes nothing after close, in live mode, or when quiet.
    if (d.closed || d.mode != DisplayMode::Plain || d.verbosity() == Verbosity::Quiet) {
        return;
    }
    (void)util::write_all(d.fd, d.renderer.summary(rows));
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
    // Each Line method checks its index in debug builds only; an index from another display would
    // pass unnoticed.
    assert(m_index < d.tree.size());
    return Line(m_display, d.tree.add(m_index, std::move(message)));
}

void Line::set_state(LineState state) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.tree.size());
    d.set_state(m_index, state, false);
}

void Line::set_message(std::string message) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.tree.size());
    d.tree[m_index].message = std::move(message);
    d.text_changed(m_index);
}

void Line::set_detail(std::string detail) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.tree.size());
    d.tree[m_index].detail = std::move(detail);
    d.text_changed(m_index);
}

// The bytes are kept on the line; if it is already final and the display is open, they are handled
// now, otherwise they wait for the final state or for close.
void Line::append_output(util::SpoolBuffer bytes) const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    assert(m_index < d.tree.size());
    d.tree[m_index].output.splice(std::move(bytes));
    if (!d.closed && is_final(d.tree[m_index].state)) {
        d.handle_output(m_index, true);
    }
}

LineState Line::state() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.tree[m_index].state;
}

// Returns a copy taken under the lock, so the caller never reads text another thread is changing.
std::string Line::message() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.tree[m_index].message;
}

std::string Line::detail() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    return d.tree[m_index].detail;
}

// The handles share this display and remain usable after the lock is released.
std::vector<Line> Line::children() const {
    auto& d = *m_display->m_impl;
    std::lock_guard lock(d.mutex);
    std::vector<Line> out;
    out.reserve(d.tree[m_index].children.size());
    for (auto c : d.tree[m_index].children) {
        out.emplace_back(m_display, c);
    }
    return out;
}

}  // namespace report
