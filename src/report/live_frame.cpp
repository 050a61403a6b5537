#include "report/live_frame.hpp"

#include "util/io.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace report {
namespace {

// A live block is redrawn at most this often, however many lines change in between.
constexpr auto min_redraw_interval = std::chrono::milliseconds(50);
// Spinners advance at this pace.
constexpr auto spinner_interval = std::chrono::milliseconds(80);
constexpr unsigned default_columns = 80;

}  // namespace

LiveFrame::LiveFrame(std::mutex& mutex, LineTree& tree, const Renderer& renderer, int fd, std::optional<unsigned> width)
    : m_mutex(mutex), m_tree(tree), m_renderer(renderer), m_fd(fd), m_width(width) {}

LiveFrame::~LiveFrame() {
    stop();
}

void LiveFrame::start() {
    m_restore.emplace(m_fd);
    m_foreground = ::tcgetpgrp(m_fd) == ::getpgrp();
    write("\x1b[?25l");  // DECTCEM reset: hide the cursor while the block redraws
    m_refresh = std::thread([this] { refresh_loop(); });
}

bool LiveFrame::left_behind() const {
    const pid_t owner = ::tcgetpgrp(m_fd);
    return m_foreground && owner > 0 && owner != ::getpgrp();
}

void LiveFrame::write(std::string_view bytes) const {
    // A process group the terminal no longer belongs to is stopped (or refused with EIO, when no
    // shell is left to continue it) for writing under `stty tostop`, unless it blocks SIGTTOU:
    // the end of a run that is putting the working tree back must still be seen, and the run must
    // not be stopped halfway.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    (void)util::write_all(m_fd, bytes);  // a display that cannot write must not stop the run
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void LiveFrame::stop() {
    if (!m_refresh.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_refresh.join();
}

unsigned LiveFrame::columns() const {
    if (m_width) {
        return *m_width;
    }
    winsize ws{};
    if (::ioctl(m_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return default_columns;
}

std::optional<unsigned> LiveFrame::rows() const {
    winsize ws{};
    if (::ioctl(m_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        return ws.ws_row;
    }
    return std::nullopt;
}

void LiveFrame::draw(Clock::time_point now) {
    m_dirty = false;
    if (left_behind()) {
        if (!m_behind) {
            m_behind = true;
            write("\x1b[?25h");  // DECTCEM set: the shell's prompt needs its cursor
        }
        return;  // the shell prints where the block was; nothing is drawn over it
    }
    if (take_terminal_resumed()) {
        m_writer.forget();  // back from Ctrl-Z: the shell has printed below the old frame
    }
    std::string bytes;
    if (m_behind) {
        m_behind = false;  // ours again (`fg`): a block of its own below what the shell printed
        m_writer.forget();
        bytes = "\x1b[?25l";  // DECTCEM reset: hide the cursor again while the block redraws
    }
    bytes += m_writer.redraw(m_renderer.frame(m_tree, m_attached, columns(), rows()));
    if (!bytes.empty()) {
        write(bytes);
        m_last_draw = now;
    }
}

void LiveFrame::request_draw() {
    m_dirty = true;
    auto now = Clock::now();
    if (now - m_last_draw >= min_redraw_interval) {
        draw(now);
    }
    // Also after drawing: a new running line gives the sleeping refresh thread work.
    m_wake.notify_one();
}

bool LiveFrame::any_spinner() const {
    auto visible = visible_lines(m_tree, m_attached, m_renderer.verbosity());
    return std::any_of(visible.begin(), visible.end(), [&](std::size_t i) { return m_tree.spinning(i); });
}

void LiveFrame::refresh_loop() {
    std::unique_lock lock(m_mutex);
    auto next_tick = Clock::now() + spinner_interval;
    while (!m_stop) {
        const bool spinning = any_spinner();
        if (!spinning && !m_dirty) {
            m_wake.wait(lock);
            next_tick = Clock::now() + spinner_interval;
            continue;
        }
        auto deadline = spinning ? next_tick : m_last_draw + min_redraw_interval;
        if (spinning && m_dirty) {
            deadline = std::min(deadline, m_last_draw + min_redraw_interval);
        }
        m_wake.wait_until(lock, deadline);
        if (m_stop) {
            break;
        }
        auto now = Clock::now();
        if (spinning && now >= next_tick) {
            next_tick += spinner_interval;
            if (next_tick <= now) {
                next_tick = now + spinner_interval;  // fell behind: skip ticks, don't race
            }
            for (auto i : visible_lines(m_tree, m_attached, m_renderer.verbosity())) {
                if (m_tree.spinning(i)) {
                    ++m_tree[i].spinner_tick;
                    m_dirty = true;
                }
            }
        }
        if (m_dirty && now - m_last_draw >= min_redraw_interval) {
            draw(now);
        }
    }
}

void LiveFrame::finish() {
    attach_all();
    std::string bytes;
    if (m_behind || left_behind()) {
        // Below the shell's prompt, on a line of its own: how the run ended, once it has.
        m_writer.forget();
        bytes = "\r\n";
    } else if (take_terminal_resumed()) {
        m_writer.forget();
    }
    bytes += m_writer.redraw(m_renderer.frame(m_tree, m_attached, columns(), std::nullopt));
    // A long report goes out in parts, as it is read from where the output is kept.
    m_renderer.report(m_tree, [&](std::string_view piece) {
        bytes += piece;
        if (bytes.size() >= write_size) {
            write(bytes);
            bytes.clear();
        }
    });
    bytes += "\x1b[?25h";  // DECTCEM set: show the cursor hidden at start
    write(bytes);
    m_restore.reset();
}

}  // namespace report
