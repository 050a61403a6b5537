#include "util/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

namespace util {

namespace {

constexpr std::array<int, 4> owned_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler reads. Set up before the handlers go in and cleared after they are gone.
std::atomic<Interrupt*> installed_interrupt{nullptr};
std::atomic<void (*)() noexcept> installed_on_leave{nullptr};
std::atomic<void (*)() noexcept> installed_on_return{nullptr};
std::atomic<bool> cancelling{false};
// Set when Ctrl-Z stopped us, cleared by the SIGCONT that ends the stop. A stop the kernel
// discards (in a process group without a shell to continue it) is followed by no SIGCONT, and
// the display then has nothing to redraw.
std::atomic<bool> stopped{false};

static_assert(std::atomic<Interrupt*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read in a signal handler");

extern "C" void on_signal(int signo) {
    const int saved_errno = errno;
    if (cancelling.load(std::memory_order_acquire)) {
        if (Interrupt* interrupt = installed_interrupt.load(std::memory_order_acquire)) {
            interrupt->request();
        }
        errno = saved_errno;
        return;
    }
    if (auto on_leave = installed_on_leave.load(std::memory_order_acquire)) {
        on_leave();
    }
    // End as the signal would have: with its default action, delivered once this handler
    // returns and unblocks it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    ::raise(signo);
    errno = saved_errno;
}

extern "C" void on_stop(int) {
    const int saved_errno = errno;
    if (auto on_leave = installed_on_leave.load(std::memory_order_acquire)) {
        on_leave();
    }
    stopped.store(true, std::memory_order_release);
    // Stop as the signal would have: with its default action, raised while this handler blocks
    // it and delivered when it is unblocked. Execution goes on here once we are continued.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &fallback, &ours);
    ::raise(SIGTSTP);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void on_continue(int) {
    const int saved_errno = errno;
    if (stopped.exchange(false, std::memory_order_acq_rel)) {
        if (auto on_return = installed_on_return.load(std::memory_order_acquire)) {
            on_return();
        }
    }
    errno = saved_errno;
}

const struct sigaction& ignoring() {
    static const struct sigaction ignore = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        return action;
    }();
    return ignore;
}

}  // namespace

struct SignalOwner::Saved {
    std::array<struct sigaction, owned_signals.size()> previous{};
    std::size_t installed = 0;
    // SIGTSTP and SIGCONT, once installed.
    std::optional<std::array<struct sigaction, 2>> job_control;
};

Result<std::unique_ptr<SignalOwner>> SignalOwner::install(void (*on_leave)() noexcept,
                                                          void (*on_return)() noexcept) {
    std::unique_ptr<SignalOwner> owner(new SignalOwner());
    auto interrupt = Interrupt::create();
    if (!interrupt) {
        return fail(Error("failed to register Ctrl-C handler", interrupt.error()));
    }
    owner->m_interrupt = std::move(*interrupt);
    Interrupt* expected = nullptr;
    if (!installed_interrupt.compare_exchange_strong(expected, owner->m_interrupt.get())) {
        return fail(Error("a Ctrl-C handler is already registered"));
    }
    installed_on_leave.store(on_leave, std::memory_order_release);
    installed_on_return.store(on_return, std::memory_order_release);
    cancelling.store(false, std::memory_order_release);
    stopped.store(false, std::memory_order_release);
    owner->m_saved = std::make_unique<Saved>();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : owned_signals) {
        // A signal ignored on entry stays ignored: `nohup` ignores SIGHUP so that closing the
        // terminal leaves the commit alone, and a shell ignores SIGINT in its background jobs so
        // that Ctrl-C reaches only the foreground.
        struct sigaction& previous = owner->m_saved->previous[owner->m_saved->installed];
        if (::sigaction(signo, nullptr, &previous) != 0 ||
            (previous.sa_handler != SIG_IGN && ::sigaction(signo, &action, nullptr) != 0)) {
            const int error = errno;
            // The destructor puts back what was installed so far.
            return fail(system_error("failed to register Ctrl-C handler", error));
        }
        ++owner->m_saved->installed;
    }
    // Ctrl-Z, unless ignored on entry like the others, or unless we lead our session (started on
    // a terminal of our own by script, tmux, ssh or docker): no shell can continue us then, the
    // kernel discards the stop, and showing the cursor would only leave it on over the block.
    std::array<struct sigaction, 2> job_control{};
    if (::getsid(0) != ::getpid() && ::sigaction(SIGTSTP, nullptr, &job_control[0]) == 0 &&
        job_control[0].sa_handler != SIG_IGN &&
        ::sigaction(SIGCONT, nullptr, &job_control[1]) == 0) {
        struct sigaction stop = action;
        stop.sa_handler = on_stop;
        struct sigaction resume = action;
        resume.sa_handler = on_continue;
        if (::sigaction(SIGCONT, &resume, nullptr) != 0 || ::sigaction(SIGTSTP, &stop, nullptr) != 0) {
            const int error = errno;
            ::sigaction(SIGCONT, &job_control[1], nullptr);
            return fail(system_error("failed to register Ctrl-C handler", error));
        }
        owner->m_saved->job_control = job_control;
    }
    // A reader that goes away, or a limit on file size, must show up as a write error that the
    // run reports, not as death by signal halfway through putting the working tree back.
    for (const int signo : {SIGPIPE, SIGXFSZ}) {
        ::sigaction(signo, &ignoring(), nullptr);
    }
    return owner;
}

SignalOwner::~SignalOwner() {
    if (!m_saved) {
        return;
    }
    // Once a signal has cancelled the run, the process is on its way out with a status of its
    // own: more Ctrl-C (a burst is common) must not turn that into death by signal.
    const bool cancelled = cancelling.load(std::memory_order_acquire) && m_interrupt->requested();
    for (std::size_t i = 0; i < m_saved->installed; ++i) {
        ::sigaction(owned_signals[i], cancelled ? &ignoring() : &m_saved->previous[i], nullptr);
    }
    if (m_saved->job_control) {
        ::sigaction(SIGTSTP, &(*m_saved->job_control)[0], nullptr);
        ::sigaction(SIGCONT, &(*m_saved->job_control)[1], nullptr);
    }
    cancelling.store(false, std::memory_order_release);
    installed_on_leave.store(nullptr, std::memory_order_release);
    installed_on_return.store(nullptr, std::memory_order_release);
    Interrupt* ours = m_interrupt.get();
    installed_interrupt.compare_exchange_strong(ours, nullptr);
}

Result<std::reference_wrapper<const Interrupt>> cancel_on_signal() {
    Interrupt* interrupt = installed_interrupt.load(std::memory_order_acquire);
    if (interrupt == nullptr) {
        return fail(Error("failed to register Ctrl-C handler", Error("no owner of signals is installed")));
    }
    cancelling.store(true, std::memory_order_release);
    return std::cref(*interrupt);
}

}  // namespace util
