#include "runner/ctrl_c.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace runner {

namespace {

// The interrupt the handler raises; null while no owner is installed.
std::atomic<util::Interrupt*> installed_interrupt{nullptr};

extern "C" void on_signal(int /*signo*/) {
    if (util::Interrupt* interrupt = installed_interrupt.load(std::memory_order_acquire)) {
        interrupt->request();
    }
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
    auto interrupt = util::Interrupt::create();
    if (!interrupt) {
        return util::fail(util::Error("failed to register Ctrl-C handler", interrupt.error()));
    }
    owner->m_interrupt = std::move(*interrupt);
    util::Interrupt* expected = nullptr;
    if (!installed_interrupt.compare_exchange_strong(expected, owner->m_interrupt.get())) {
        return util::fail(util::Error("a Ctrl-C handler is already registered"));
    }
    owner->m_saved = std::make_unique<Saved>();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : handled_signals) {
        // A signal ignored on entry stays ignored: `nohup` ignores SIGHUP so that closing the
        // terminal leaves the commit alone, and a shell ignores SIGINT in its background jobs so
        // that Ctrl-C reaches only the foreground.
        struct sigaction& previous = owner->m_saved->previous[owner->m_saved->installed];
        if (::sigaction(signo, nullptr, &previous) != 0 ||
            (previous.sa_handler != SIG_IGN && ::sigaction(signo, &action, nullptr) != 0)) {
            const int error = errno;
            // The destructor restores the handlers installed so far and frees the slot.
            return util::fail(util::system_error("failed to register Ctrl-C handler", error));
        }
        ++owner->m_saved->installed;
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return owner;
}

CtrlC::~CtrlC() {
    if (m_saved) {
        // Once a signal has cancelled the run, the process is on its way out with its own status:
        // more Ctrl-C (a burst is common) must not turn that into death by signal.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        const bool cancelled = m_interrupt && m_interrupt->requested();
        for (std::size_t i = 0; i < m_saved->installed; ++i) {
            ::sigaction(handled_signals[i], cancelled ? &ignore : &m_saved->previous[i], nullptr);
        }
        util::Interrupt* ours = m_interrupt.get();
        installed_interrupt.compare_exchange_strong(ours, nullptr);
    }
}

}  // namespace runner
