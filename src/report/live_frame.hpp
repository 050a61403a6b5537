#pragma once

#include "report/frame_writer.hpp"
#include "report/line_tree.hpp"
#include "report/renderer.hpp"
#include "report/terminal_restore.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace report {

// The live block of a display on a terminal `fd`: the visible tree, redrawn in place at most every
// 50 ms however many lines change in between, with the cursor hidden. A refresh thread of its own
// advances the spinners of running lines and draws the changes the rate limit held back; with
// nothing spinning and nothing to draw it sleeps, so an idle display costs nothing.
//
// It shares the display's mutex and line tree: start() and stop() are called without the mutex
// held, every other member with it held, and the refresh thread takes it to draw.
class LiveFrame {
public:
    // `width`: the terminal's columns when known in advance; otherwise asked of `fd` at each frame.
    LiveFrame(std::mutex& mutex, LineTree& tree, const Renderer& renderer, int fd, std::optional<unsigned> width);
    ~LiveFrame();
    LiveFrame(const LiveFrame&) = delete;
    LiveFrame& operator=(const LiveFrame&) = delete;

    // Hides the cursor and starts the refresh thread.
    void start();
    // Ends the refresh thread; afterwards nothing is drawn but by finish().
    void stop();

    // Lets every line added so far be drawn. A line added later stays out of the block until then.
    void attach_all() { m_attached = m_tree.size(); }
    bool attached(std::size_t i) const { return i < m_attached; }

    // Draws at once when the last frame is old enough; otherwise the refresh thread draws when
    // the interval has passed, so a burst of changes costs one frame.
    void request_draw();

    // After stop(): replaces the block with the last frame of every line, however tall, then the
    // report of output below it, and shows the cursor again, in one write unless the report is
    // long.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    unsigned columns() const;
    std::optional<unsigned> rows() const;
    void draw(Clock::time_point now);
    bool any_spinner() const;
    void refresh_loop();
    // Whether the terminal now belongs to another process group than ours, having been ours.
    bool left_behind() const;
    // Writes `bytes` to the terminal, also when our process group is no longer its foreground.
    void write(std::string_view bytes) const;

    std::mutex& m_mutex;
    LineTree& m_tree;
    const Renderer& m_renderer;
    int m_fd;
    std::optional<unsigned> m_width;

    std::size_t m_attached = 0;  // lines with a lower index may be drawn
    FrameWriter m_writer;
    bool m_dirty = false;
    Clock::time_point m_last_draw{};
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_refresh;
    std::optional<TerminalRestore> m_restore;  // while the cursor is hidden
    // The terminal was ours when the block started. When it is handed to another group (the
    // shell whose `git commit` died of the Ctrl-C that is cancelling us, or the shell after
    // `bg`), the block stops being redrawn over what the shell prints, and is drawn afresh below
    // it once, at the end.
    bool m_foreground = false;
    bool m_behind = false;
};

}  // namespace report
