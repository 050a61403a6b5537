#pragma once

#include "util/unique_fd.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A pseudo-terminal of a given size whose output is collected on a thread of its own, so that
// a display writing to the slave side never blocks on a full buffer.
class Pty {
public:
    Pty(unsigned columns, unsigned rows);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int slave_fd() const { return m_slave.get(); }
    // Everything written so far.
    std::string output() const;
    // Waits until `done(output)` holds, up to a generous limit; false when it never did.
    bool wait_for(const std::function<bool(const std::string&)>& done) const;
    // Closes the slave side and waits until every byte written to it has been read.
    std::string finish();

private:
    util::UniqueFd m_master;
    util::UniqueFd m_slave;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_output;
    bool m_eof = false;
    std::thread m_reader;
};

// What a terminal of `columns` x `rows` shows after receiving `bytes`: the rows scrolled off the
// top followed by the screen, trailing blanks trimmed. Knows the few sequences a display writes
// (cursor up, erase line, erase below, colours, cursor visibility) and counts characters drawn
// past the right edge, which a real terminal would have wrapped onto a new row.
struct Screen {
    std::vector<std::string> rows;
    std::size_t overflows = 0;
    bool cursor_visible = true;
    std::vector<std::string> unknown_sequences;

    std::string text() const;
};

Screen render(const std::string& bytes, unsigned columns, unsigned rows);

}  // namespace test_support
