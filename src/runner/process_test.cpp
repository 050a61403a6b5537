#include "runner/process_set.hpp"

#include "runner/environment.hpp"
#include "runner/program_lookup.hpp"
#include "support/probe.hpp"
#include "support/process.hpp"
#include "sys/files.hpp"
#include "support/temp_repo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace runner {
namespace {

namespace fs = std::filesystem;
using report::LineState;

std::shared_ptr<const std::vector<std::string>> environment(
    const std::optional<std::string>& search_path = std::nullopt) {
    return std::make_shared<const std::vector<std::string>>(child_environment(current_environment(), search_path));
}

ChunkRequest shell(const std::string& script, const fs::path& dir = fs::temp_directory_path()) {
    return ChunkRequest{{"/bin/sh", "-c", script, "sh"}, dir, environment()};
}

std::unique_ptr<ProcessSet> process_set(std::size_t slots, std::chrono::milliseconds grace = termination_grace) {
    auto set = ProcessSet::create(slots, grace);
    EXPECT_TRUE(set.has_value()) << set.error().to_string();
    return std::move(*set);
}

// Waits until `set` reports the end of a chunk and returns that event; ends reported together
// wait in `pending` for the next call.
LaunchEvent next_end(ProcessSet& set, std::deque<LaunchEvent>& pending) {
    while (pending.empty()) {
        std::vector<LaunchEvent> events;
        set.wait(events, -1);
        for (LaunchEvent& event : events) {
            if (event.kind == LaunchEvent::Kind::Ended) {
                pending.push_back(std::move(event));
            }
        }
    }
    LaunchEvent event = std::move(pending.front());
    pending.pop_front();
    return event;
}

LaunchEvent next_end(ProcessSet& set) {
    std::deque<LaunchEvent> pending;
    LaunchEvent event = next_end(set, pending);
    EXPECT_TRUE(pending.empty());
    return event;
}

// Runs `request` alone and returns how it ended.
ChunkOutcome run_chunk(const ChunkRequest& request) {
    auto set = process_set(1);
    set->start(0, request);
    return next_end(*set).outcome;
}

// A signalled process closes its descriptors a moment before it turns into a zombie, so its end
// may trail the chunk's end slightly; a process nobody killed stays alive far longer than this.
bool dies(pid_t pid) {
    return test_support::wait_for_exit(pid, 5000);
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

TEST(Process, MapsExitToStateAndNote) {
    struct Case {
        const char* name;
        std::string script;
        LineState state;
        std::string output;
    };
    const Case cases[] = {
        {"success, nothing printed", "exit 0", LineState::COMPLETED, ""},
        {"both streams in the order written, then the code", "printf x >&2; printf y; exit 2", LineState::FAILED,
         "xyexit code: 2\n"},
        {"bytes kept as written", "printf 'a\\r\\n\\0b\\377'", LineState::COMPLETED, std::string("a\r\n\0b\377", 6)},
        {"death by signal names it", "kill -SEGV $$", LineState::FAILED, "killed by signal 11 (Segmentation fault)\n"},
        {"stdin is the null device", "cat; echo done", LineState::COMPLETED, "done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkOutcome outcome = run_chunk(shell(c.script));
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.output, c.output);
    }
}

// Two chunks printing at once, far beyond the spool's memory: each gets its own bytes back in
// order, its note last, and the file is emptied once nobody holds output in it.
TEST(Process, OutputBeyondTheMemoryBudgetComesBackWhole) {
    test_support::TempDir dir;
    const auto spool = util::Spool::create(dir.path(), 100000);
    auto set = ProcessSet::create(2, termination_grace, spool);
    ASSERT_TRUE(set) << set.error().to_string();
    (*set)->start(0, shell("seq 1 200000; exit 1"));
    (*set)->start(1, shell("seq 500000 700000"));
    std::deque<LaunchEvent> pending;
    std::map<std::size_t, ChunkOutcome> ends;
    for (int i = 0; i < 2; ++i) {
        LaunchEvent event = next_end(**set, pending);
        ends[event.slot] = std::move(event.outcome);
    }
    const auto numbers = [](int from, int to) {
        std::string text;
        for (int n = from; n <= to; ++n) {
            text += fmt::format("{}\n", n);
        }
        return text;
    };
    EXPECT_LE(spool->in_memory(), 100000U);
    EXPECT_GT(spool->in_file(), 0U);
    EXPECT_EQ(ends[0].state, LineState::FAILED);
    EXPECT_TRUE(ends[0].output == numbers(1, 200000) + "exit code: 1\n");
    EXPECT_TRUE(ends[1].output == numbers(500000, 700000));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ends.clear();
    EXPECT_EQ(spool->in_file(), 0U);
    EXPECT_EQ(spool->in_memory(), 0U);
}

TEST(Process, StartFailuresAreFailedChunksWithTheSystemText) {
    const auto missing = run_chunk(ChunkRequest{{"/no/such/program"}, fs::temp_directory_path(), environment()});
    EXPECT_EQ(missing.state, LineState::FAILED);
    EXPECT_EQ(missing.output, "failed to run /no/such/program: No such file or directory\n");
    // A bare word the lookup did not find is not run from the working directory.
    const auto bare = run_chunk(ChunkRequest{{"sh"}, "/bin", environment()});
    EXPECT_EQ(bare.output, "failed to run sh: No such file or directory\n");
    const auto bad_dir = run_chunk(shell("exit 0", "/no/such/dir"));
    EXPECT_EQ(bad_dir.state, LineState::FAILED);
    EXPECT_EQ(bad_dir.output, "failed to run /bin/sh: No such file or directory\n");
}

// An executable script without a "#!" line runs with the shell, as from a shell prompt.
TEST(Process, ScriptsWithoutAnInterpreterLineRunWithTheShell) {
    test_support::TempDir dir;
    const fs::path script = dir.path() / "plain-script";
    std::ofstream(script) << "echo \"ran with $# arguments: $1\"\n";
    fs::permissions(script, fs::perms(0755));
    const auto outcome = run_chunk(ChunkRequest{{script.string(), "first", "second"}, dir.path(), environment()});
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    EXPECT_EQ(outcome.output, "ran with 2 arguments: first\n");
}

TEST(Process, ChildSeesOnlyItsEnvironmentDirectoryAndThreeDescriptors) {
    test_support::TempDir dir;
    // A descriptor of ours without close-on-exec must not reach the child either.
    const int leaked = ::dup(2);
    ChunkRequest request{{test_support::probe_program()}, dir.path(), environment("/opt/tools:/usr/bin:/bin")};
    const auto outcome = run_chunk(request);
    ::close(leaked);
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    const auto seen = test_support::parse_probe(outcome.output.str());
    EXPECT_EQ(seen.at("open"), "0 1 2");
    EXPECT_EQ(seen.at("stdin-null"), "yes");
    EXPECT_EQ(seen.at("cwd"), fs::canonical(dir.path()).string());
    EXPECT_EQ(seen.at("path"), "/opt/tools:/usr/bin:/bin");
}

TEST(Process, RunsInItsOwnGroupWithDefaultSignals) {
    // SIGPIPE ignored and SIGTERM blocked here must not carry over into the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    const auto outcome =
        run_chunk(ChunkRequest{{test_support::probe_program()}, fs::temp_directory_path(), environment()});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    const auto seen = test_support::parse_probe(outcome.output.str());
    ASSERT_TRUE(seen.contains("pid")) << outcome.output;
    EXPECT_EQ(seen.at("pgid"), seen.at("pid"));
    EXPECT_NE(seen.at("pgid"), std::to_string(::getpgrp()));
    // A session of its own: no controlling terminal, so a command that wants to prompt fails
    // instead of stopping for good in the background.
    EXPECT_EQ(seen.at("sid"), seen.at("pid"));
    EXPECT_EQ(seen.at("blocked"), "-");
    EXPECT_EQ(seen.at("ignored"), "-");
}

// A command that closes its output before it exits ends only once its exit is seen: through its
// pidfd, or where there is none (a kernel before 5.3, a seccomp profile refusing pidfd_open; the
// old-kernel shim in tests/shim plays that) through SIGCHLD. Without a look at the exits then,
// such a run waited until a signal ended it.
TEST(Process, SeesTheExitOfACommandThatClosedItsOutputFirst) {
    auto set = process_set(3);
    set->start(0, shell("exec >/dev/null 2>&1; sleep 0.1; exit 3"));
    set->start(1, shell("exec >/dev/null 2>&1; exit 0"));
    set->start(2, shell("echo out; exec >/dev/null 2>&1; sleep 0.2"));
    // The guard: a wake-up after ten seconds, which a working set never gets to see.
    const auto guard_pipe = sys::make_pipe();
    ASSERT_TRUE(guard_pipe);
    util::UniqueFd guard_read((*guard_pipe)[0]);
    util::UniqueFd guard_write((*guard_pipe)[1]);
    std::jthread guard([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        if (!stopped.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; })) {
            [[maybe_unused]] const ssize_t n = ::write(guard_write.get(), "!", 1);
        }
    });
    std::map<std::size_t, ChunkOutcome> ends;
    while (ends.size() < 3) {
        std::vector<LaunchEvent> events;
        set->wait(events, guard_read.get());
        for (LaunchEvent& event : events) {
            if (event.kind == LaunchEvent::Kind::Ended) {
                ends[event.slot] = std::move(event.outcome);
            }
        }
        pollfd guard_fd{guard_read.get(), POLLIN, 0};
        if (::poll(&guard_fd, 1, 0) == 1) {
            break;
        }
    }
    guard.request_stop();
    ASSERT_EQ(ends.size(), 3U) << "commands still waited for after ten seconds";
    EXPECT_EQ(ends[0].output, "exit code: 3\n");
    EXPECT_EQ(ends[1].state, LineState::COMPLETED);
    EXPECT_EQ(ends[2].output, "out\n");
}

TEST(Process, WaitsForABackgroundChildHoldingThePipe) {
    test_support::TempDir dir;
    // The leader exits at once; its child writes later, and that output must not be lost.
    const auto outcome =
        run_chunk(shell("(while [ ! -e go ]; do sleep 0.02; done; echo late) & echo early; touch go", dir.path()));
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    EXPECT_EQ(outcome.output, "early\nlate\n");
}

// One set runs many chunks at once; each chunk's output is its own, whatever the order in which
// they write and end.
TEST(Process, RunsChunksSideBySideAndKeepsTheirOutputsApart) {
    test_support::TempDir dir;
    auto set = process_set(3);
    // Each waits for the next one to have started, so all three do run at the same time.
    set->start(
        0, shell("for i in 1 2 3; do echo zero; done; while [ ! -e one ]; do sleep 0.01; done; echo zero", dir.path()));
    set->start(1, shell("touch one; echo one; while [ ! -e two ]; do sleep 0.01; done; exit 4", dir.path()));
    set->start(2, shell("touch two; printf two", dir.path()));
    EXPECT_EQ(set->running(), 3U);
    std::map<std::size_t, ChunkOutcome> ends;
    std::deque<LaunchEvent> pending;
    while (ends.size() < 3) {
        LaunchEvent event = next_end(*set, pending);
        ends[event.slot] = std::move(event.outcome);
    }
    EXPECT_EQ(ends[0].output, "zero\nzero\nzero\nzero\n");
    EXPECT_EQ(ends[0].state, LineState::COMPLETED);
    EXPECT_EQ(ends[1].output, "one\nexit code: 4\n");
    EXPECT_EQ(ends[1].state, LineState::FAILED);
    EXPECT_EQ(ends[2].output, "two");
    EXPECT_EQ(set->running(), 0U);
}

// Every turn of the loop has news: a descriptor the set is done with is not reported again,
// also while processes being started elsewhere still hold copies of it.
TEST(Process, WaitsWithoutTurningIdly) {
    constexpr std::size_t chunks = 50;
    auto set = process_set(chunks);
    for (std::size_t slot = 0; slot < chunks; ++slot) {
        set->start(slot, shell("exit 0"));
    }
    std::size_t ended = 0;
    std::size_t turns = 0;
    std::vector<LaunchEvent> events;
    while (ended < chunks) {
        events.clear();
        set->wait(events, -1);
        ++turns;
        ended += events.size();
    }
    // A start, the end of the output and the exit: at most three turns a chunk.
    EXPECT_LE(turns, 3 * chunks);
}

// Under a low limit on open descriptors, chunks beyond what the limit allows wait in the set and
// start as others end, instead of failing for want of a pipe.
TEST(Process, ChunksBeyondTheDescriptorLimitWaitTheirTurn) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 70;  // room for three running chunks
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(ProcessSet::capacity_for_descriptors(), 3U);
    auto set = process_set(6);
    for (std::size_t slot = 0; slot < 6; ++slot) {
        set->start(slot, shell(fmt::format("sleep 0.05; echo {}", slot)));
        EXPECT_LE(set->running(), 3U);
    }
    std::map<std::size_t, ChunkOutcome> ends;
    std::deque<LaunchEvent> pending;
    while (ends.size() < 6) {
        LaunchEvent event = next_end(*set, pending);
        ends[event.slot] = std::move(event.outcome);
        EXPECT_LE(set->running(), 3U);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (const auto& [slot, outcome] : ends) {
        EXPECT_EQ(outcome.state, LineState::COMPLETED) << outcome.output;
        EXPECT_EQ(outcome.output, fmt::format("{}\n", slot));
    }
}

// The watchdog lives as long as the set and no longer: it goes right after the set.
TEST(Process, TheWatchdogGoesWithTheSet) {
    pid_t watchdog = -1;
    {
        auto set = process_set(2);
        watchdog = set->watchdog_pid();
        ASSERT_GT(watchdog, 0);
        EXPECT_EQ(::kill(watchdog, 0), 0);
    }
    EXPECT_TRUE(test_support::wait_for_exit(watchdog, 5000));
}

// Starts `script`, waits for the file `ready` it creates, cancels and returns the outcome.
struct Cancelled {
    ChunkOutcome outcome;
    pid_t group = -1;
};
Cancelled run_and_cancel(const std::string& script, const fs::path& dir, bool wait_for_leader_exit) {
    auto set = process_set(1, std::chrono::milliseconds(500));
    set->start(0, shell(script, dir));
    Cancelled result;
    EXPECT_TRUE(test_support::wait_for_file(dir / "ready"));
    // The leader: the one child of ours in its own group.
    result.group = read_pid(dir / "leader");
    if (wait_for_leader_exit) {
        siginfo_t info{};
        for (int i = 0; i < 2000; ++i) {
            info.si_pid = 0;
            ::waitid(P_PID, static_cast<id_t>(result.group), &info, WEXITED | WNOHANG | WNOWAIT);
            if (info.si_pid != 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(info.si_pid, 0) << "the leader did not exit";
    }
    set->terminate_all();
    result.outcome = next_end(*set).outcome;
    return result;
}

TEST(Process, CancellationEndsTheWholeGroup) {
    test_support::TempDir dir;
    // The background child keeps the pipe open and would outlive its parent.
    const auto run = run_and_cancel("echo $$ > leader; sleep 300 & echo $! > child; echo started; touch ready; wait",
                                    dir.path(), false);
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_EQ(run.outcome.output, "started\n");
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
    EXPECT_TRUE(dies(run.group));
}

// A daemon that leaves the group (a session of its own) and keeps the pipe cannot be killed
// with the group; once the group is gone the cancelled chunk stops waiting for the pipe.
TEST(Process, CancellationDoesNotWaitForAProcessThatLeftTheGroup) {
    if (resolve_program("setsid", "/", std::nullopt) == "setsid") {
        GTEST_SKIP() << "starts its daemon with the setsid command, which this system lacks";
    }
    test_support::TempDir dir;
    const auto run = run_and_cancel(
        "echo $$ > leader; setsid sh -c 'echo $$ > d.tmp; mv d.tmp daemon; exec sleep 300' & "
        "while [ ! -e daemon ]; do sleep 0.01; done; touch ready; wait",
        dir.path(), false);
    const pid_t daemon = read_pid(dir.path() / "daemon");
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_TRUE(dies(run.group));
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
}

TEST(Process, GroupIgnoringTermIsKilledAfterTheGrace) {
    test_support::TempDir dir;
    const auto run = run_and_cancel(
        "echo $$ > leader; trap '' TERM; sleep 300 & echo $! > child; touch ready; wait; wait", dir.path(), false);
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
}

TEST(Process, ExitZeroBeforeCancellationStaysCompleted) {
    test_support::TempDir dir;
    const auto run =
        run_and_cancel("echo $$ > leader; sleep 300 & echo $! > child; touch ready; exit 0", dir.path(), true);
    EXPECT_EQ(run.outcome.state, LineState::COMPLETED);
    EXPECT_EQ(run.outcome.output, "");
    // The straggler holding the pipe is gone all the same.
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
}

TEST(Process, FailureBeforeCancellationStaysFailed) {
    test_support::TempDir dir;
    const auto run = run_and_cancel("echo $$ > leader; sleep 300 & touch ready; exit 3", dir.path(), true);
    EXPECT_EQ(run.outcome.state, LineState::FAILED);
    EXPECT_EQ(run.outcome.output, "exit code: 3\n");
}

TEST(Process, DescribesExitsOfEveryKind) {
    struct Case {
        const char* name;
        std::optional<int> status;
        int wait_errno;
        bool running_at_cancel;
        LineState state;
        std::string note;
    };
    const Case cases[] = {
        {"exit 0 although cancelled", 0, 0, true, LineState::COMPLETED, ""},
        {"killed by our cancellation", SIGTERM, 0, true, LineState::CANCELLED, ""},
        {"non-zero after cancellation", 1 << 8, 0, true, LineState::CANCELLED, ""},
        {"signal not from us", SIGKILL, 0, false, LineState::FAILED, "killed by signal 9 (Killed)\n"},
        {"waiting failed", std::nullopt, ECHILD, false, LineState::FAILED, "failed to run: No child processes\n"},
        {"waiting failed after cancellation", std::nullopt, ECHILD, true, LineState::CANCELLED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ExitNote note = describe_exit(c.status, c.wait_errno, c.running_at_cancel);
        EXPECT_EQ(note.state, c.state);
        EXPECT_EQ(note.note, c.note);
    }
}

}  // namespace
}  // namespace runner
