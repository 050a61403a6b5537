#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <memory>
#include <stop_token>
#include <thread>

namespace runner {

// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a stop request on `source()`, so that Ctrl-C cancels the run
// and lets it restore the working tree instead of killing the process. The signal handler only
// writes one byte to a pipe (the only thing it may safely do); a watcher thread reads it and
// requests the stop. One owner at a time: while it lives, a second install() fails. Its
// destructor puts the previous handlers back and joins the watcher.
//
// install() also makes the process ignore SIGPIPE for good: a command or terminal that goes
// away must show up as a write error, not kill us halfway through a restore.
class CtrlC {
public:
    static util::Result<std::unique_ptr<CtrlC>> install();
    ~CtrlC();
    CtrlC(const CtrlC&) = delete;
    CtrlC& operator=(const CtrlC&) = delete;

    std::stop_source& source() { return m_source; }
    std::stop_token token() const { return m_source.get_token(); }

private:
    CtrlC() = default;
    void watch();

    std::stop_source m_source;
    util::UniqueFd m_read_end;
    util::UniqueFd m_write_end;
    std::jthread m_watcher;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

}  // namespace runner
