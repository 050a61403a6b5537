#include "report/terminal_restore.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace report {
namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t restore_fd = -1;
const TerminalRestore* owner = nullptr;  // the holder that armed it
struct sigaction previous[std::size(signals)];
bool installed[std::size(signals)] = {};

extern "C" void restore_and_die(int signo) {
    restore_terminal();
    // SA_RESETHAND restored the default action; it ends the process once this handler returns.
    ::raise(signo);
}

}  // namespace

void restore_terminal() noexcept {
    const int fd = restore_fd;
    if (fd >= 0) {
        const int saved_errno = errno;
        [[maybe_unused]] const ssize_t n = ::write(fd, "\x1b[?25h", 6);  // DECTCEM set: show
        errno = saved_errno;
    }
}

TerminalRestore::TerminalRestore(int fd) {
    if (owner != nullptr) {
        return;  // one display at a time draws live
    }
    owner = this;
    restore_fd = fd;
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction current{};
        installed[i] = false;
        if (::sigaction(signals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;  // someone else handles or ignores it
        }
        struct sigaction action{};
        action.sa_handler = restore_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        installed[i] = ::sigaction(signals[i], &action, &previous[i]) == 0;
    }
}

TerminalRestore::~TerminalRestore() {
    if (owner != this) {
        return;
    }
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction current{};
        if (installed[i] && ::sigaction(signals[i], nullptr, &current) == 0 &&
            current.sa_handler == restore_and_die) {
            ::sigaction(signals[i], &previous[i], nullptr);
        }
        installed[i] = false;
    }
    restore_fd = -1;
    owner = nullptr;
}

}  // namespace report
