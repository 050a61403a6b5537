#pragma once

#include "util/interrupt.hpp"
#include "util/result.hpp"

#include <functional>
#include <memory>

namespace util {

// The process's one owner of the signals that stop a program: SIGINT (Ctrl-C), SIGTERM (kill),
// SIGHUP (the terminal or connection going away) and SIGQUIT (Ctrl-\); those ignored on entry
// stay ignored. It also makes the process ignore SIGPIPE and SIGXFSZ for good: a reader that goes
// away or a limit on file size must show up as a write error, not end the process halfway
// through putting the working tree back. The entry installs it first thing and holds it for the
// life of the process; nothing else installs handlers for these signals.
//
// At first such a signal ends the process as it would have, after the hook `on_leave` ran
// (async-signal-safe: the display shows the cursor again). Ctrl-Z (SIGTSTP) stops the process as
// it would have, also during a run, with `on_leave` run first, so that the shell's prompt does not
// come without a cursor; when the process continues after that stop, `on_return` runs (the
// display hides the cursor again and draws its block afresh below what the shell printed
// meanwhile). Once a run has taken the signals
// over (cancel_on_signal), a signal only raises the run's interrupt: the handler writes one byte
// to a pipe that the run's event loop watches, and the run cancels, puts the working tree back
// and ends as usual, the display restoring the terminal when it closes. After such a
// cancellation the owner leaves the signals ignored when it goes, as the process is then on its
// way out.
class SignalOwner {
public:
    static Result<std::unique_ptr<SignalOwner>> install(void (*on_leave)() noexcept,
                                                        void (*on_return)() noexcept = nullptr);
    // Puts the previous dispositions back, unless a signal has cancelled a run.
    ~SignalOwner();
    SignalOwner(const SignalOwner&) = delete;
    SignalOwner& operator=(const SignalOwner&) = delete;

    const Interrupt& interrupt() const { return *m_interrupt; }

private:
    SignalOwner() = default;

    std::unique_ptr<Interrupt> m_interrupt;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// From now on, for the rest of the process, a signal of the installed owner raises its interrupt
// instead of ending the process; returns that interrupt. Fails when no owner is installed, since
// a run that cannot be interrupted safely must not begin to change anything.
Result<std::reference_wrapper<const Interrupt>> cancel_on_signal();

}  // namespace util
