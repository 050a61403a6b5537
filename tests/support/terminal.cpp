/*
 * Gives tests a pseudo-terminal whose master side is drained by a reader thread into a string
 * guarded by a mutex and condition variable, plus a small emulator that turns captured bytes into
 * the rows a screen would show. The Pty constructor opens both sides, sets the window size and
 * starts the reader. output and wait_for look at the buffer under the lock. finish or the
 * destructor close the slave so the reader sees end of input and can be joined. render feeds the
 * bytes through an Emulator once and returns the Screen it filled.
 */
#include "support/terminal.hpp"

#include "report/text_width.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace test_support {

Pty::Pty(unsigned columns, unsigned rows) {
    // POSIX's way, which every system has (openpty lives in a different header and library on
    // each).
    m_master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!m_master || ::grantpt(m_master.get()) != 0 || ::unlockpt(m_master.get()) != 0) {
        throw std::runtime_error("posix_openpt failed");
    }
    const char* slave_name = ::ptsname(m_master.get());
    if (slave_name == nullptr) {
        throw std::runtime_error("ptsname failed");
    }
    // Opened only after grantpt and unlockpt succeeded. O_NOCTTY keeps the slave from becoming the
    // test process's controlling terminal.
    m_slave.reset(::open(slave_name, O_RDWR | O_NOCTTY));
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (!m_slave || ::ioctl(m_slave.get(), TIOCSWINSZ, &ws) != 0) {
        throw std::runtime_error("failed to open the terminal's other side");
    }
    // Started last, because the lambda captures this and reads m_master. Every change to m_output
    // and m_eof happens under m_mutex and is followed by notify_all, which is what wait_for relies
    // on.
    m_reader = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(m_master.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            // A zero or negative read ends the thread, and m_eof wakes every waiter. An EINTR read
            // is the only failure that is retried.
            if (n <= 0) {  // EIO once the slave side is closed
                m_eof = true;
                m_changed.notify_all();
                return;
            }
            m_output.append(buf, static_cast<std::size_t>(n));
            m_changed.notify_all();
        }
    });
}

Pty::~Pty() {
    // Closing our copy of the slave lets the master read fail once no other copy is open. Without
    // this, join would block forever.
    m_slave.reset();
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

std::string Pty::output() const {
    std::lock_guard lock(m_mutex);
    return m_output;
}

// The wait ends on a match, on end of input or after 20 seconds. done is checked again afterwards,
// so reaching end of input without a match returns false.
bool Pty::wait_for(const std::function<bool(const std::string&)>& done) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(m_output) || m_eof; }) &&
           done(m_output);
}

std::string Pty::finish() {
    m_slave.reset();
    if (m_reader.joinable()) {
        m_reader.join();
    }
    // The reader has been joined, so no other thread touches m_output here. A second call finds
    // the slave closed and the thread not joinable, and returns the same text.
    return m_output;
}

namespace {

// cells keeps every row ever written, including those above top.
struct Emulator {
    unsigned width;
    unsigned height;
    Screen screen;
    std::vector<std::vector<std::string>> cells;  // one string per column; "" right of a wide char
    std::size_t row = 0;
    std::size_t col = 0;
    std::size_t top = 0;  // first row on screen; those above have scrolled off

    void ensure_row() {
        while (cells.size() <= row) {
            cells.emplace_back(width, " ");
        }
    }

    // The screen follows the cursor down. With height 3 and top 0, a newline to row 3 sets top to
    // 1.
    void newline() {
        ++row;
        if (row >= top + height) {
            top = row - height + 1;
        }
        ensure_row();
    }

    // A character that does not fit is dropped and counted, and the cursor stays put. At width 10
    // and col 9, a wide character (w 2) gives 11 > 10, so it is an overflow.
    void put(std::string ch) {
        std::size_t w = report::display_width(ch);
        if (col + w > width) {
            ++screen.overflows;
            return;
        }
        ensure_row();
        cells[row][col] = std::move(ch);
        if (w == 2) {
            cells[row][col + 1] = "";
        }
        col += w;
    }

    // All digits are joined into one number, ignoring separators, so "1;2" gives 12. Only cursor
    // up uses it.
    void escape(std::string_view params, char final_byte) {
        std::size_t n = 0;
        for (char c : params) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
        }
        switch (final_byte) {
            case 'A': {
                std::size_t up = n == 0 ? 1 : n;
                // Example: top 5, row 7, up 3. Since 7 < 8, the cursor stops at row 5.
                row = row >= top + up ? row - up : top;  // stops at the top of the screen
                return;
            }
            case 'K':
                ensure_row();
                for (std::size_t c = col; c < width; ++c) {
                    cells[row][c].assign(1, ' ');
                }
                return;
            case 'J':
                // Clears the rest of the line, then drops every row below the cursor.
                escape("", 'K');
                cells.resize(row + 1);
                return;
            case 'm': return;
            case 'l':
            case 'h':
                if (params == "?25") {
                    screen.cursor_visible = final_byte == 'h';
                    return;
                }
                break;
            default: break;
        }
        screen.unknown_sequences.push_back(std::string(params) + final_byte);
    }

    void feed(const std::string& bytes) {
        // Row 0 exists before any byte arrives. It is trimmed away again if nothing is drawn.
        cells.emplace_back(width, " ");
        for (std::size_t i = 0; i < bytes.size();) {
            char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t j = i + 2;
                // A sequence cut off at the end of the input gets '?' as its final byte and is
                // recorded as unknown. i then passes the end and stops the loop.
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) {
                    ++j;
                }
                escape(std::string_view(bytes).substr(i + 2, j - i - 2), j < bytes.size() ? bytes[j] : '?');
                i = j + 1;
            } else if (c == '\r') {
                col = 0;
                ++i;
            } else if (c == '\n') {
                newline();
                ++i;
            } else {
                std::size_t len = 1;
                auto lead = static_cast<unsigned char>(c);
                // The length comes from the UTF-8 lead byte alone. A stray continuation byte is
                // taken as one character, and substr clamps a truncated sequence at the end.
                if (lead >= 0xF0) {
                    len = 4;
                } else if (lead >= 0xE0) {
                    len = 3;
                } else if (lead >= 0xC0) {
                    len = 2;
                }
                put(bytes.substr(i, len));
                i += len;
            }
        }
        // Joining the cells adds nothing for the "" right of a wide character. Trailing spaces are
        // trimmed, then trailing empty rows are dropped.
        for (const auto& r : cells) {
            std::string line;
            for (const auto& cell : r) {
                line += cell;
            }
            line.erase(line.find_last_not_of(' ') + 1);
            screen.rows.push_back(line);
        }
        while (!screen.rows.empty() && screen.rows.back().empty()) {
            screen.rows.pop_back();
        }
    }
};

}  // namespace

std::string Screen::text() const {
    std::string out;
    for (const auto& r : rows) {
        out += r;
        out += '\n';
    }
    return out;
}

Screen render(const std::string& bytes, unsigned columns, unsigned rows) {
    // Aggregate order is width, height, screen, cells. The remaining members keep their defaults.
    Emulator emulator{columns, rows, {}, {}};
    emulator.feed(bytes);
    return emulator.screen;
}

}  // namespace test_support
