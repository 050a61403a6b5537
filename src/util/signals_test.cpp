#include "util/signals.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iterator>
#include <string>

namespace util {
namespace {

void (*current_handler(int signo))(int) {
    struct sigaction action {};
    ::sigaction(signo, nullptr, &action);
    return action.sa_handler;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

int hook_fd = -1;
void write_hook_byte() noexcept {
    [[maybe_unused]] const ssize_t n = ::write(hook_fd, "!", 1);
}

// Before a run takes them over, the signals end the process as they would have, the hook having
// run first (the display's cursor).
TEST(SignalOwner, EndsTheProcessAfterItsHookUntilARunTakesOver) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            hook_fd = fds[1];
            auto owner = SignalOwner::install(write_hook_byte);
            if (!owner) {
                ::_exit(3);
            }
            ::raise(signo);
            ::_exit(0);  // not reached: the signal ends the process
        }
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signo);
        char byte = 0;
        EXPECT_EQ(::read(fds[0], &byte, 1), 1);
        ::close(fds[0]);
    }
}

TEST(SignalOwner, OnceTakenOverSignalsOnlyRaiseTheInterrupt) {
    constexpr int owned[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    decltype(current_handler(SIGINT)) before[std::size(owned)];
    for (std::size_t i = 0; i < std::size(owned); ++i) {
        before[i] = current_handler(owned[i]);
    }
    // Without a signal the previous dispositions come back.
    ASSERT_TRUE(SignalOwner::install(nullptr).has_value());
    EXPECT_EQ(current_handler(SIGINT), before[0]);
    {
        auto owner = SignalOwner::install(nullptr);
        ASSERT_TRUE(owner.has_value()) << owner.error().to_string();
        EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
        EXPECT_EQ(current_handler(SIGXFSZ), SIG_IGN);
        auto taken = cancel_on_signal();
        ASSERT_TRUE(taken.has_value());
        const Interrupt& interrupt = taken->get();
        EXPECT_EQ(&interrupt, &(*owner)->interrupt());
        EXPECT_FALSE(interrupt.requested());
        EXPECT_FALSE(readable(interrupt.fd()));
        for (const int signo : owned) {
            SCOPED_TRACE(signo);
            // The process survives it; the handler has run when raise returns.
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_TRUE(interrupt.requested());
            EXPECT_TRUE(readable(interrupt.fd()));
        }
    }
    // After one, the process is on its way out, and more of them change nothing.
    for (std::size_t i = 0; i < std::size(owned); ++i) {
        EXPECT_EQ(current_handler(owned[i]), SIG_IGN) << owned[i];
        std::signal(owned[i], before[i]);
    }
}

int return_fd = -1;
void write_return_byte() noexcept {
    [[maybe_unused]] const ssize_t n = ::write(return_fd, "R", 1);
}

// Ctrl-Z stops the process, also during a run, with the hook that shows the cursor run first and
// the one that hides it again once a SIGCONT ends that stop; a SIGCONT without a stop runs none.
TEST(SignalOwner, CtrlZStopsBetweenTheHooksAndCancelsNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);  // a job of its own, as a shell starts one
        ::close(fds[0]);
        hook_fd = return_fd = fds[1];
        auto owner = SignalOwner::install(write_hook_byte, write_return_byte);
        if (!owner || !cancel_on_signal()) {
            ::_exit(3);
        }
        ::raise(SIGCONT);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], "|", 1);
        ::raise(SIGTSTP);
        ::_exit((*owner)->interrupt().requested() ? 4 : 0);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string hooks;
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1) {
        hooks += byte;
    }
    ::close(fds[0]);
    EXPECT_EQ(hooks, "|!R");

    // A session leader has no shell to continue it: its stops are discarded, and Ctrl-Z is left
    // to the kernel.
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        ::setsid();
        auto owner = SignalOwner::install(write_hook_byte, write_return_byte);
        ::_exit(owner && current_handler(SIGTSTP) == SIG_DFL && current_handler(SIGCONT) == SIG_DFL ? 0 : 5);
    }
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What our caller ignores stays ignored: `nohup` ignores SIGHUP so that closing the terminal
// does not end the commit, and a shell ignores SIGINT in its background jobs so that Ctrl-C
// reaches only the foreground.
TEST(SignalOwner, SignalsIgnoredOnEntryStayIgnored) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        const auto before = std::signal(signo, SIG_IGN);
        {
            auto owner = SignalOwner::install(nullptr);
            ASSERT_TRUE(owner.has_value()) << owner.error().to_string();
            ASSERT_TRUE(cancel_on_signal().has_value());
            EXPECT_EQ(current_handler(signo), SIG_IGN);
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_FALSE((*owner)->interrupt().requested());
        }
        EXPECT_EQ(current_handler(signo), SIG_IGN);
        std::signal(signo, before);
    }
}

TEST(SignalOwner, OneOwnerAtATimeAndNoneMeansNoRun) {
    const auto none = cancel_on_signal();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "failed to register Ctrl-C handler: no owner of signals is installed");
    auto first = SignalOwner::install(nullptr);
    ASSERT_TRUE(first.has_value());
    const auto second = SignalOwner::install(nullptr);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "a Ctrl-C handler is already registered");
    first->reset();
    EXPECT_TRUE(SignalOwner::install(nullptr).has_value());
}

}  // namespace
}  // namespace util
