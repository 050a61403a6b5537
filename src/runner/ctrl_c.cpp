#include "runner/ctrl_c.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace runner {

namespace {

// The pipe the handler writes to; -1 while no owner is installed.
std::atomic<int> signal_pipe{-1};

constexpr char interrupt_byte = 'i';
constexpr char shutdown_byte = 'q';

extern "C" void on_signal(int /*signo*/) {
    const int saved_errno = errno;
    const int fd = signal_pipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = interrupt_byte;
        // Non-blocking: if the pipe is full, a stop is already on its way.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

// Ctrl-C and kill, and also a terminal or connection going away (SIGHUP) and Ctrl-\ (SIGQUIT):
// each would otherwise end the process with the user's unstaged edits still hidden.
constexpr std::array<int, 4> handled_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

struct CtrlC::Saved {
    std::array<struct sigaction, handled_signals.size()> previous{};
    std::size_t installed = 0;
};

util::Result<std::unique_ptr<CtrlC>> CtrlC::install() {
    std::unique_ptr<CtrlC> owner(new CtrlC());
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return util::fail(util::system_error("failed to create signal pipe", errno));
    }
    owner->m_read_end.reset(fds[0]);
    owner->m_write_end.reset(fds[1]);
    // The watcher blocks in read(); only the handler's end stays non-blocking.
    const int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return util::fail(util::system_error("failed to create signal pipe", errno));
    }

    auto saved = std::make_unique<Saved>();
    int expected = -1;
    if (!signal_pipe.compare_exchange_strong(expected, fds[1])) {
        return util::fail(util::Error("a Ctrl-C handler is already registered"));
    }
    owner->m_saved = std::move(saved);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : handled_signals) {
        if (::sigaction(signo, &action, &owner->m_saved->previous[owner->m_saved->installed]) != 0) {
            const int error = errno;
            // The destructor restores the handlers installed so far and frees the pipe slot.
            return util::fail(util::system_error("failed to register Ctrl-C handler", error));
        }
        ++owner->m_saved->installed;
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    try {
        owner->m_watcher = std::jthread([raw = owner.get()] { raw->watch(); });
    } catch (const std::system_error& error) {
        return util::fail(util::system_error("failed to start Ctrl-C watcher", error.code().value()));
    }
    return owner;
}

void CtrlC::watch() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(m_read_end.get(), &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == shutdown_byte) {
            return;
        }
        m_source.request_stop();
    }
}

CtrlC::~CtrlC() {
    if (m_saved) {
        for (std::size_t i = 0; i < m_saved->installed; ++i) {
            ::sigaction(handled_signals[i], &m_saved->previous[i], nullptr);
        }
        int ours = m_write_end.get();
        signal_pipe.compare_exchange_strong(ours, -1);
    }
    if (m_watcher.joinable()) {
        const char byte = shutdown_byte;
        // The pipe cannot be full of anything but interrupts the watcher is draining; retry.
        while (::write(m_write_end.get(), &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
            std::this_thread::yield();
        }
        m_watcher.join();
    }
}

}  // namespace runner
