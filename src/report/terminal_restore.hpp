#pragma once

namespace report {

// Shows the cursor again on the terminal of the live display that hid it; does nothing while no
// live display is up. Async-signal-safe: the entry's handler of a signal that ends or stops
// (Ctrl-Z) the process calls it before the process goes (see util::SignalOwner), so that the
// user's terminal is not left without a cursor. The display itself installs no handler: once a run has taken the
// signals over, a signal cancels the run and the display shows the cursor when it closes.
void restore_terminal() noexcept;

// Hides the cursor again on that terminal after the process was stopped (Ctrl-Z) and continued,
// and makes the live display draw its next frame afresh where the cursor is: the shell has
// printed below the old frame meanwhile, and moving up over it would overwrite the shell's lines.
// Async-signal-safe, for the entry's handler of SIGCONT; does nothing while no live display is up.
void resume_terminal() noexcept;

// True once after resume_terminal(): the frame on screen is no longer where the display left it.
bool take_terminal_resumed() noexcept;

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
