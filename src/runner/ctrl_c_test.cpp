#include "runner/ctrl_c.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace runner {
namespace {

void (*current_handler(int signo))(int) {
    struct sigaction action {};
    ::sigaction(signo, nullptr, &action);
    return action.sa_handler;
}

TEST(CtrlC, SignalsRequestStopAndHandlersComeBack) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        const auto before = current_handler(signo);
        {
            auto ctrl_c = CtrlC::install();
            ASSERT_TRUE(ctrl_c.has_value()) << ctrl_c.error().to_string();
            std::promise<void> stopped;
            const std::stop_callback notify((*ctrl_c)->token(), [&] { stopped.set_value(); });
            // Delivered to this process, which survives it.
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_TRUE((*ctrl_c)->token().stop_requested());
            EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
        }
        EXPECT_EQ(current_handler(signo), before);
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
