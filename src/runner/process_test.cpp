#include "runner/process.hpp"

#include "runner/command.hpp"
#include "runner/program_lookup.hpp"
#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace runner {
namespace {

namespace fs = std::filesystem;
using report::LineState;

ChunkRequest shell(const std::string& script, const fs::path& dir = fs::temp_directory_path()) {
    return ChunkRequest{{"/bin/sh", "-c", script, "sh"}, dir, current_environment()};
}

// True while `pid` names a process that has not exited (a zombie counts as exited).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream contents;
    contents << stat.rdbuf();
    const std::string text = contents.str();
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A signalled process closes its descriptors a moment before it turns into a zombie, so its end
// may trail the chunk's end slightly; a process nobody killed stays alive far longer than this.
bool dies(pid_t pid) {
    for (int i = 0; i < 1000 && alive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !alive(pid);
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
        const ChunkOutcome outcome = system_launcher().run_chunk(shell(c.script), {});
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.output, c.output);
    }
}

TEST(Process, StartFailuresAreFailedChunksWithTheSystemText) {
    const auto missing = system_launcher().run_chunk(
        ChunkRequest{{"/no/such/program"}, fs::temp_directory_path(), current_environment()}, {});
    EXPECT_EQ(missing.state, LineState::FAILED);
    EXPECT_EQ(missing.output, "failed to run: No such file or directory\n");
    // A bare word the lookup did not find is not run from the working directory.
    const auto bare = system_launcher().run_chunk(ChunkRequest{{"sh"}, "/bin", current_environment()}, {});
    EXPECT_EQ(bare.output, "failed to run: No such file or directory\n");
    const auto bad_dir = system_launcher().run_chunk(shell("exit 0", "/no/such/dir"), {});
    EXPECT_EQ(bad_dir.state, LineState::FAILED);
    EXPECT_EQ(bad_dir.output, "failed to run: No such file or directory\n");
}

// An executable script without a "#!" line runs with the shell, as from a shell prompt.
TEST(Process, ScriptsWithoutAnInterpreterLineRunWithTheShell) {
    test_support::TempDir dir;
    const fs::path script = dir.path() / "plain-script";
    std::ofstream(script) << "echo \"ran with $# arguments: $1\"\n";
    fs::permissions(script, fs::perms(0755));
    const auto outcome = system_launcher().run_chunk(
        ChunkRequest{{script.string(), "first", "second"}, dir.path(), current_environment()}, {});
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    EXPECT_EQ(outcome.output, "ran with 2 arguments: first\n");
}

TEST(Process, ChildSeesOnlyItsEnvironmentDirectoryAndThreeDescriptors) {
    test_support::TempDir dir;
    // A descriptor of ours without close-on-exec must not reach the child either.
    const int leaked = ::dup(2);
    ChunkRequest request = shell("ls /proc/$$/fd; pwd; echo \"$PATH\"", dir.path());
    request.environment = child_environment(current_environment(), "/opt/tools:/usr/bin:/bin");
    const auto outcome = system_launcher().run_chunk(request, {});
    ::close(leaked);
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    // Listed before the shell opens anything of its own.
    EXPECT_EQ(outcome.output, "0\n1\n2\n" + fs::canonical(dir.path()).string() + "\n/opt/tools:/usr/bin:/bin\n");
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
    // grep reads its own status right after exec, before it could change anything itself.
    const auto outcome = system_launcher().run_chunk(
        ChunkRequest{{resolve_program("grep", "/", std::nullopt), "-E", "^(Pid|NSpgid|NSsid|SigBlk|SigIgn):", "/proc/self/status"},
                     fs::temp_directory_path(),
                     current_environment()},
        {});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    long long pid = 0;
    long long pgid = 0;
    long long sid = 0;
    unsigned long long blocked = ~0ULL;
    unsigned long long ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(outcome.output.c_str(), "Pid:\t%lld\nNSpgid:\t%lld\nNSsid:\t%lld\nSigBlk:\t%llx\nSigIgn:\t%llx",
                          &pid, &pgid, &sid, &blocked, &ignored),
              5)
        << outcome.output;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
    // A session of its own: no controlling terminal, so a command that wants to prompt fails
    // instead of stopping for good in the background.
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(blocked, 0ULL);
    // Signal n is bit n - 1. (glibc keeps two internal real-time signals of its own ignored.)
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL);
    EXPECT_EQ(ignored & ((1ULL << 31) - 1), 0ULL);
}

TEST(Process, WaitsForABackgroundChildHoldingThePipe) {
    test_support::TempDir dir;
    // The leader exits at once; its child writes later, and that output must not be lost.
    const auto outcome = system_launcher().run_chunk(
        shell("(while [ ! -e go ]; do sleep 0.02; done; echo late) & echo early; touch go", dir.path()), {});
    EXPECT_EQ(outcome.state, LineState::COMPLETED);
    EXPECT_EQ(outcome.output, "early\nlate\n");
}

// Starts `script`, waits for the file `ready` it creates, cancels and returns the outcome.
struct Cancelled {
    ChunkOutcome outcome;
    pid_t group = -1;
};
Cancelled run_and_cancel(const std::string& script, const fs::path& dir, bool wait_for_leader_exit) {
    auto child = ChildProcess::start(shell(script, dir));
    EXPECT_TRUE(child.has_value());
    Cancelled result;
    result.group = child->pid();
    std::stop_source stop;
    std::jthread collector([&] { result.outcome = child->collect(stop.get_token(), std::chrono::milliseconds(500)); });
    EXPECT_TRUE(test_support::wait_for_file(dir / "ready"));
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
    stop.request_stop();
    collector.join();
    return result;
}

TEST(Process, CancellationEndsTheWholeGroup) {
    test_support::TempDir dir;
    // The background child keeps the pipe open and would outlive its parent.
    const auto run = run_and_cancel("sleep 300 & echo $! > child; echo started; touch ready; wait", dir.path(), false);
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_EQ(run.outcome.output, "started\n");
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
    EXPECT_TRUE(dies(run.group));
}

// A daemon that leaves the group (a session of its own) and keeps the pipe cannot be killed
// with the group; once the group is gone the cancelled chunk stops waiting for the pipe.
TEST(Process, CancellationDoesNotWaitForAProcessThatLeftTheGroup) {
    test_support::TempDir dir;
    const auto run = run_and_cancel("setsid sh -c 'echo $$ > d.tmp; mv d.tmp daemon; exec sleep 300' & "
                                    "while [ ! -e daemon ]; do sleep 0.01; done; touch ready; wait", dir.path(),
                                    false);
    const pid_t daemon = read_pid(dir.path() / "daemon");
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_TRUE(dies(run.group));
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
}

TEST(Process, GroupIgnoringTermIsKilledAfterTheGrace) {
    test_support::TempDir dir;
    const auto run =
        run_and_cancel("trap '' TERM; sleep 300 & echo $! > child; touch ready; wait; wait", dir.path(), false);
    EXPECT_EQ(run.outcome.state, LineState::CANCELLED);
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
}

TEST(Process, ExitZeroBeforeCancellationStaysCompleted) {
    test_support::TempDir dir;
    const auto run = run_and_cancel("sleep 300 & echo $! > child; touch ready; exit 0", dir.path(), true);
    EXPECT_EQ(run.outcome.state, LineState::COMPLETED);
    EXPECT_EQ(run.outcome.output, "");
    // The straggler holding the pipe is gone all the same.
    EXPECT_TRUE(dies(read_pid(dir.path() / "child")));
}

TEST(Process, FailureBeforeCancellationStaysFailed) {
    test_support::TempDir dir;
    const auto run = run_and_cancel("sleep 300 & touch ready; exit 3", dir.path(), true);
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
