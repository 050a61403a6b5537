#include "runner/ctrl_c.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <iterator>

namespace runner {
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

TEST(CtrlC, SignalsRaiseTheInterruptAndHandlersComeBack) {
    constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int signo : handled) {
        SCOPED_TRACE(signo);
        const auto before = current_handler(signo);
        // A cancelled run leaves every handled signal ignored, so each round starts afresh.
        decltype(current_handler(signo)) all_before[std::size(handled)];
        for (std::size_t i = 0; i < std::size(handled); ++i) {
            all_before[i] = current_handler(handled[i]);
        }
        // Without a signal the previous handlers come back.
        ASSERT_TRUE(CtrlC::install().has_value());
        EXPECT_EQ(current_handler(signo), before);
        {
            auto ctrl_c = CtrlC::install();
            ASSERT_TRUE(ctrl_c.has_value()) << ctrl_c.error().to_string();
            const util::Interrupt& interrupt = (*ctrl_c)->interrupt();
            EXPECT_FALSE(interrupt.requested());
            EXPECT_FALSE(readable(interrupt.fd()));
            // Delivered to this process, which survives it; the handler has run when raise returns.
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_TRUE(interrupt.requested());
            EXPECT_TRUE(readable(interrupt.fd()));
            EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
        }
        // After one, the process is on its way out and more of them change nothing.
        for (const int other : handled) {
            EXPECT_EQ(current_handler(other), SIG_IGN) << other;
        }
        for (std::size_t i = 0; i < std::size(handled); ++i) {
            ::signal(handled[i], all_before[i]);
        }
    }
}

// What our caller ignores stays ignored: `nohup` ignores SIGHUP so that closing the terminal
// does not end the commit, and a shell ignores SIGINT in its background jobs so that Ctrl-C
// reaches only the foreground.
TEST(CtrlC, SignalsIgnoredOnEntryStayIgnored) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        const auto before = std::signal(signo, SIG_IGN);
        {
            auto ctrl_c = CtrlC::install();
            ASSERT_TRUE(ctrl_c.has_value()) << ctrl_c.error().to_string();
            EXPECT_EQ(current_handler(signo), SIG_IGN);
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_FALSE((*ctrl_c)->interrupt().requested());
        }
        EXPECT_EQ(current_handler(signo), SIG_IGN);
        std::signal(signo, before);
    }
}

TEST(CtrlC, OneOwnerAtATime) {
    auto first = CtrlC::install();
    ASSERT_TRUE(first.has_value());
    const auto second = CtrlC::install();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "a Ctrl-C handler is already registered");
    first->reset();
    EXPECT_TRUE(CtrlC::install().has_value());
}

}  // namespace
}  // namespace runner
