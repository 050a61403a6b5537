#pragma once

#include "util/interrupt.hpp"
#include "util/result.hpp"

#include <memory>

namespace runner {

// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a request on `interrupt()`, so that Ctrl-C
// cancels the run and lets it restore the working tree instead of killing the process. The
// signal handler only raises the interrupt (a flag and one byte on a pipe, the only kind of
// thing it may safely do); the run's event loop watches the pipe. One owner at a time: while it
// lives, a second install() fails. Its destructor puts the previous handlers back, unless a
// signal came: then the process is on its way out and the signals stay ignored.
//
// install() also makes the process ignore SIGPIPE for good: a command or terminal that goes
// away must show up as a write error, not kill us halfway through a restore.
class CtrlC {
public:
    static util::Result<std::unique_ptr<CtrlC>> install();
    ~CtrlC();
    CtrlC(const CtrlC&) = delete;
    CtrlC& operator=(const CtrlC&) = delete;

    const util::Interrupt& interrupt() const { return *m_interrupt; }

private:
    CtrlC() = default;

    std::unique_ptr<util::Interrupt> m_interrupt;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

}  // namespace runner
