#pragma once

namespace report {

// Shows the cursor again on the terminal of the live display that hid it; does nothing while no
// live display is up. Async-signal-safe: the entry's handler of a signal that ends the process
// calls it before the process goes (see util::SignalOwner), so that the user's terminal is not
// left without a cursor. The display itself installs no handler: once a run has taken the
// signals over, a signal cancels the run and the display shows the cursor when it closes.
void restore_terminal() noexcept;

// Held by a live display while it keeps the cursor hidden on the terminal `fd`: restore_terminal()
// then shows it there. One at a time: while one is held, another does nothing.
class [[nodiscard]] TerminalRestore {
public:
    explicit TerminalRestore(int fd);
    ~TerminalRestore();
    TerminalRestore(const TerminalRestore&) = delete;
    TerminalRestore& operator=(const TerminalRestore&) = delete;
};

}  // namespace report
