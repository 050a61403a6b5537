#include "sys/wait_set.hpp"

#include "sys/files.hpp"
#include "sys/spawn.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace sys {
namespace {

using util::UniqueFd;

std::unique_ptr<WaitSet> wait_set() {
    auto set = WaitSet::create();
    EXPECT_TRUE(set) << set.error();
    return set ? std::move(*set) : nullptr;
}

pid_t start(const std::string& script) {
    const std::vector<std::string> args{"sh", "-c", script};
    SpawnOptions options;
    options.close_from(3);
    const auto pid = spawn("/bin/sh", c_strings(args).data(), environ, options);
    EXPECT_TRUE(pid) << pid.error();
    return pid.value_or(-1);
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Everything `set` reports until all of `expected` came or a wait timed out.
std::vector<std::uint64_t> collect(WaitSet& set, std::vector<std::uint64_t> expected) {
    std::vector<std::uint64_t> seen;
    while (!std::ranges::is_permutation(seen, expected)) {
        std::vector<std::uint64_t> ready;
        EXPECT_EQ(set.wait(ready, 10'000), 0);
        if (ready.empty()) {
            ADD_FAILURE() << "nothing within ten seconds";
            break;
        }
        seen.insert(seen.end(), ready.begin(), ready.end());
    }
    return seen;
}

// A descriptor is reported while readable, with its tag; an exit once, however it comes: after
// the process was added, before it was added, and many at the same moment (one SIGCHLD may stand
// for several exits).
TEST(WaitSet, ReportsReadableDescriptorsAndEveryExitOnce) {
    auto set = wait_set();
    ASSERT_TRUE(set);
    const auto fds = make_pipe(true);
    ASSERT_TRUE(fds);
    UniqueFd read_end((*fds)[0]);
    UniqueFd write_end((*fds)[1]);
    ASSERT_EQ(set->add_descriptor(read_end.get(), 7), 0);
    std::vector<std::uint64_t> ready;
    EXPECT_EQ(set->wait(ready, 0), 0);
    EXPECT_TRUE(ready.empty());
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    EXPECT_EQ(collect(*set, {7}), std::vector<std::uint64_t>{7});
    EXPECT_EQ(collect(*set, {7}), std::vector<std::uint64_t>{7});  // still readable
    set->remove_descriptor(read_end.get());

    // Exited and become a zombie before it is added.
    const pid_t early = start("exit 0");
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(early), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ASSERT_EQ(set->add_process(early, 100), 0);
    EXPECT_EQ(collect(*set, {100}), std::vector<std::uint64_t>{100});

    std::vector<pid_t> pids;
    std::vector<std::uint64_t> tags;
    for (std::uint64_t i = 0; i < 20; ++i) {
        pids.push_back(start("sleep 0.05"));
        tags.push_back(200 + i);
        ASSERT_EQ(set->add_process(pids.back(), tags.back()), 0);
    }
    auto seen = collect(*set, tags);
    std::ranges::sort(seen);
    EXPECT_EQ(seen, tags);
    // Nothing more: each exit was reported once.
    ready.clear();
    EXPECT_EQ(set->wait(ready, 0), 0);
    EXPECT_TRUE(ready.empty());
    reap(early);
    for (const pid_t pid : pids) {
        reap(pid);
    }
}

// A process no longer watched is not reported, and its reaping by the caller confuses nothing.
TEST(WaitSet, ForgetsARemovedProcess) {
    auto set = wait_set();
    ASSERT_TRUE(set);
    const pid_t gone = start("sleep 0.05");
    const pid_t kept = start("sleep 0.1");
    ASSERT_EQ(set->add_process(gone, 1), 0);
    ASSERT_EQ(set->add_process(kept, 2), 0);
    set->remove_process(gone);
    reap(gone);
    EXPECT_EQ(collect(*set, {2}), std::vector<std::uint64_t>{2});
    reap(kept);
}

// Whoever started us may have left SIGCHLD ignored (the kernel then reaps our children itself,
// and their exit status is lost) or blocked (a wait set that listens for it would never hear of
// an exit). Either way an exit is reported, and the caller can still reap it.
TEST(WaitSet, SeesExitsWhateverWasDoneToChildSignalsBeforeUs) {
    struct Case {
        const char* name;
        bool ignore;
        bool block;
    };
    for (const Case& c : {Case{"ignored", true, false}, Case{"blocked", false, true}}) {
        SCOPED_TRACE(c.name);
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        struct sigaction saved_action {};
        if (c.ignore) {
            ASSERT_EQ(::sigaction(SIGCHLD, &ignored, &saved_action), 0);
        }
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigset_t saved_mask;
        ASSERT_EQ(::pthread_sigmask(c.block ? SIG_BLOCK : SIG_SETMASK, c.block ? &child : nullptr, &saved_mask), 0);
        {
            auto set = wait_set();
            ASSERT_TRUE(set);
            const pid_t pid = start("exit 3");
            ASSERT_EQ(set->add_process(pid, 5), 0);
            EXPECT_EQ(collect(*set, {5}), std::vector<std::uint64_t>{5});
            int status = 0;
            EXPECT_EQ(::waitpid(pid, &status, 0), pid) << "the exit was reaped by the kernel";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        if (c.ignore) {
            ::sigaction(SIGCHLD, &saved_action, nullptr);
        }
    }
}

}  // namespace
}  // namespace sys
