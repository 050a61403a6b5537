#pragma once

namespace report {

// Shows the cursor again on the terminal of the live display that hid it; does nothing while no
// live display is up. Async-signal-safe: a handler of a signal that ends the process calls it
// before the process goes, so that the user's terminal is not left without a cursor.
void restore_terminal() noexcept;

// Held by a live display while it keeps the cursor hidden on the terminal `fd`: restore_terminal()
// then shows it there. One at a time: while one is held, another does nothing.
//
// While held, each of the signals a user sends to stop a program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) whose disposition is still the default gets a handler that calls restore_terminal() and
// lets the signal end the process as it would have. A handler installed later (the run's Ctrl-C
// watcher) takes precedence while it lives and puts this one back when it goes; on release, only
// handlers that are still ours are taken down.
class [[nodiscard]] TerminalRestore {
public:
    explicit TerminalRestore(int fd);
    ~TerminalRestore();
    TerminalRestore(const TerminalRestore&) = delete;
    TerminalRestore& operator=(const TerminalRestore&) = delete;
};

}  // namespace report
