/*
 * Tests run_tasks in two ways: with real shell processes that append to a "log" file in a
 * temporary directory, and with FakeLauncher, which scripts lookups, starts and exits without
 * processes and records the order of starts and ends. Screen builds a verbose, non-terminal
 * display that writes into memory, so tests can read back the tree of lines (configuration,
 * pattern, command, chunk) with their states, details and printed text. The RunTasks fixture gives
 * each test one temporary directory, screen, interrupt and fake launcher; run() takes the overload
 * without a launcher, fake_run() passes the fake one. Tests that loop over cases build their own
 * Screen and FakeLauncher per case, so lines and logs start empty each time.
 */
#include "runner/run_tasks.hpp"

#include "runner/process_set.hpp"
#include "runner/program_lookup.hpp"
#include "runner/run_error.hpp"
#include "support/memory_stream.hpp"
#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace runner {
namespace {

namespace fs = std::filesystem;
using report::Line;
using report::LineState;

// A display in plain verbose mode writing into memory, as on a redirected stderr.
class Screen {
public:
    // getenv always answers with nothing, so the display's choices do not depend on the
    // environment the tests run in. The width is fixed at 100. The initializer list relies on
    // member order: the stream exists before the display takes its fd, and the display exists
    // before the root gets its line.
    Screen()
        : m_display(report::Display::create(
              report::Verbosity::Verbose,
              report::DisplayOptions{.fd = m_stream.fd(),
                                     .is_terminal = false,
                                     .getenv = [](std::string_view) { return std::optional<std::string>(); },
                                     .width = 100})),
          m_parent(m_display->root().add_line("Running tasks")) {}

    // run_tasks receives this line and adds one child per configuration file, in plan order, so
    // config(c) is the c-th configuration of the plan.
    const Line& parent() const { return m_parent; }
    std::string text() const { return m_stream.text(); }
    // The lines of configuration `c`, pattern `p`, command `k`.
    Line config(std::size_t c) const { return m_parent.children().at(c); }
    // Each accessor goes through at(), so asking for a line the run never created throws
    // std::out_of_range and fails the test instead of reading out of bounds.
    Line pattern(std::size_t c, std::size_t p) const { return config(c).children().at(p); }
    Line command(std::size_t c, std::size_t p, std::size_t k) const { return pattern(c, p).children().at(k); }

private:
    // Declared first on purpose: m_display is built from this stream's fd in the initializer list,
    // and members are constructed in declaration order.
    test_support::MemoryStream m_stream;
    std::shared_ptr<report::Display> m_display;
    Line m_parent;
};

// Gives each fixture a fresh interrupt, so a request made in one test never leaks into another. A
// failed creation is recorded as a test failure.
std::unique_ptr<util::Interrupt> interrupt() {
    auto created = util::Interrupt::create();
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
}

// A command word, as the configuration would give it.
config::TaskCommand word(const std::string& program, bool pass_filenames = true) {
    // The line's text and the program word are the same and there are no arguments, so with
    // FakeLauncher argv[0] is exactly the name the test passed.
    return config::TaskCommand{program, program, {}, pass_filenames};
}

// A shell command; the files come after the script as "$@".
config::TaskCommand sh(const std::string& script, bool pass_filenames = true) {
    // With sh -c, the word after the script becomes $0, so the extra "sh" makes the first file $1,
    // and "$@" holds only the files.
    return config::TaskCommand{script, "sh", {"-c", script, "sh"}, pass_filenames};
}

// Each file is joined onto `dir`, so the argv entries the tests compare against are dir / name,
// for example dir / "b" for "b".
config::MatchedTask pattern(const fs::path& dir, std::string name, const std::vector<std::string>& files,
                            std::vector<config::TaskCommand> commands) {
    config::MatchedTask task{std::move(name), std::move(commands), {}, dir};
    for (const auto& file : files) {
        task.files.push_back(dir / file);
    }
    return task;
}

// A pattern whose one command is named after the pattern, so that the launcher's log says which
// pattern ran.
config::MatchedTask named(const fs::path& dir, const std::string& name, const std::vector<std::string>& files) {
    return pattern(dir, name, files, {word(name)});
}

// Plays the operating system's part from a script, without processes: a lookup answers with the
// word itself, and each wait() ends one running chunk, the one started first, as `exit` says.
// Chunks running when the run is cancelled end CANCELLED.
class FakeLauncher final : public Launcher {
public:
    // By default every chunk succeeds; tests replace this to make chosen programs fail, by argv[0]
    // or by counting calls.
    std::function<ChunkOutcome(const ChunkRequest&)> exit = [](const ChunkRequest&) { return ChunkOutcome{}; };
    // Called at every start, before anything else; may throw.
    std::function<void(const ChunkRequest&)> on_start;
    // Called whenever the run waits, before a chunk ends (to interrupt the run, for example).
    std::function<void()> on_wait;

    // Entries are appended in the order the run causes them, so position() can compare "end X"
    // against "start Y" to check ordering.
    std::vector<std::string> log;  // "start NAME" and "end NAME", NAME being the program word
    // High-water mark of chunks running at once; the permit tests compare it with `concurrent`.
    std::size_t most_running = 0;
    // Full requests are kept so tests can check argv, such as which file went to which chunk.
    std::vector<ChunkRequest> started;

    // Answers are queued rather than delivered here, so the run sees them only on its next wait().
    // That is the same way real lookups come back, as events.
    void resolve(std::size_t slot, const std::string& word, const fs::path&,
                 const std::optional<std::string>&) override {
        m_answers.push_back({.kind = LaunchEvent::Kind::Resolved, .slot = slot, .program = word, .not_found = {}, .outcome = {}});
    }
    // on_start runs before anything is recorded, so a throwing on_start leaves no log entry and no
    // running chunk behind.
    void start(std::size_t slot, const ChunkRequest& request) override {
        if (on_start) {
            on_start(request);
        }
        log.push_back("start " + request.argv.at(0));
        started.push_back(request);
        m_running.push_back({slot, request, false});
        most_running = std::max(most_running, m_running.size());
    }
    // Only marks the chunks; they still end one per wait(), oldest first, and report CANCELLED
    // instead of asking `exit`.
    void terminate_all() override {
        for (Running& running : m_running) {
            running.terminated = true;
        }
    }
    // A wait with queued lookup answers hands all of them over and ends no chunk. Otherwise
    // on_wait runs, the wake fd is checked, and only then does the oldest chunk end. The
    // logic_error turns a run that waits with nothing in flight into a visible failure instead of
    // a hang.
    void wait(std::vector<LaunchEvent>& events, int wake_fd) override {
        if (!m_answers.empty()) {
            events.insert(events.end(), std::make_move_iterator(m_answers.begin()), std::make_move_iterator(m_answers.end()));
            m_answers.clear();
            return;
        }
        if (on_wait) {
            on_wait();
        }
        // A zero timeout makes poll only look and never block; a negative wake_fd skips the check
        // entirely.
        pollfd wake{wake_fd, POLLIN, 0};
        if (wake_fd >= 0 && ::poll(&wake, 1, 0) == 1) {
            return;  // interrupted: the run comes back to look
        }
        if (m_running.empty()) {
            throw std::logic_error("the run waits for nothing");
        }
        // Chunks end in the order they started (FIFO), which is what makes the start orders the
        // tests expect repeatable.
        Running ended = std::move(m_running.front());
        m_running.pop_front();
        log.push_back("end " + ended.request.argv.at(0));
        // A terminated chunk reports CANCELLED with no output, so `exit` is never asked about it.
        ChunkOutcome outcome = ended.terminated ? ChunkOutcome{LineState::CANCELLED, ""} : exit(ended.request);
        events.push_back({.kind = LaunchEvent::Kind::Ended, .slot = ended.slot, .program = {}, .not_found = {}, .outcome = std::move(outcome)});
    }

    // The names of the patterns in the order they started.
    std::vector<std::string> starts() const {
        // For example, a log of {"start p0", "end p0", "start p1"} gives {"p0", "p1"}; substr(6)
        // drops the six characters of "start ".
        std::vector<std::string> names;
        for (const std::string& entry : log) {
            if (entry.starts_with("start ")) {
                names.push_back(entry.substr(6));
            }
        }
        return names;
    }
    // The index of the first matching entry. If the entry is missing, the expectation fails and
    // the result is log.size(), past every real entry.
    std::size_t position(const std::string& entry) const {
        const auto found = std::find(log.begin(), log.end(), entry);
        EXPECT_NE(found, log.end()) << entry << " missing";
        return static_cast<std::size_t>(found - log.begin());
    }

private:
    // slot is handed back unchanged in the Ended event, so the run can match the end to the chunk
    // it started.
    struct Running {
        std::size_t slot;
        ChunkRequest request;
        bool terminated;
    };
    std::deque<Running> m_running;
    std::vector<LaunchEvent> m_answers;
};

class RunTasks : public ::testing::Test {
protected:
    // Goes through the overload without a launcher, so real processes start and real lookups are
    // done.
    util::Result<void> run(const config::TaskPlan& plan, RunOptions options = {}) {
        return run_tasks(plan, dir.path(), options, screen.parent(), *ctrl_c);
    }
    // The same call with the fixture's FakeLauncher; tests set launcher.exit, on_start or on_wait
    // before calling it.
    util::Result<void> fake_run(const config::TaskPlan& plan, RunOptions options = {}) {
        return run_tasks(plan, dir.path(), options, screen.parent(), *ctrl_c, launcher);
    }
    // Reads dir/log line by line. If no command wrote the file, the stream fails to open and the
    // result is empty, which tests use to show that nothing ran.
    std::vector<std::string> log() const {
        std::ifstream in(dir.path() / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Members are built top to bottom and destroyed in reverse, so the launcher and the interrupt
    // go before the screen and the directory.
    test_support::TempDir dir;
    Screen screen;
    std::unique_ptr<util::Interrupt> ctrl_c = interrupt();
    FakeLauncher launcher;
};

// --- with real processes ---

TEST_F(RunTasks, SuccessfulRunCompletesEveryLineAndPassesFilesAfterArguments) {
    // The first command receives the files as separate arguments, and "b c.js" stays one argument
    // despite its space. The second passes no file names, so its $# is 0.
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "*.js", {"a.js", "b c.js", "d.js"},
                  {sh("printf '%s\\n' \"$@\" >> log"), sh("echo \"count $#\" >> log", false)})}},
    };
    ASSERT_TRUE(run(plan).has_value());
    const std::string d = dir.path().string();
    // The order of lines shows that the first command finished before the second started, and that
    // the files kept the order the pattern lists them in.
    EXPECT_EQ(log(), (std::vector<std::string>{d + "/a.js", d + "/b c.js", d + "/d.js", "count 0"}));
    EXPECT_EQ(screen.config(0).message(), ".frondelle.yml");
    EXPECT_EQ(screen.pattern(0, 0).message(), "*.js");
    // The pattern's detail counts its matched files.
    EXPECT_EQ(screen.pattern(0, 0).detail(), "3 files");
    for (const Line& line :
         {screen.config(0), screen.pattern(0, 0), screen.command(0, 0, 0), screen.command(0, 0, 1)}) {
        EXPECT_EQ(line.state(), LineState::COMPLETED) << line.message();
    }
    // Files that fit the limit run as one process, under the command's own line.
    EXPECT_TRUE(screen.command(0, 0, 0).children().empty());
}

// Five files of equal name length are split under different argument limits; the second command,
// which passes no file names, must never be split.
TEST_F(RunTasks, ChunksGetNumberedLinesAndNeverSplitWithoutFileNames) {
    const std::vector<std::string> files{"f1", "f2", "f3", "f4", "f5"};
    struct Case {
        const char* name;
        std::uint64_t max_arg_length;
        std::vector<std::string> details;
    };
    // Resolves sh the same way the run does, so the program path counted here is the one the run
    // counts.
    const std::string program = resolve_program("sh", dir.path(), std::nullopt);
    const auto command = sh("echo \"$#\" >> log");
    // The cost is built with the same rule the run's limit follows: each argument, the program
    // included, counts its length plus 9. The "exactly two files fit" case depends on this
    // matching byte for byte.
    std::uint64_t base = program.size() + 9;
    for (const auto& arg : command.args) {
        base += arg.size() + 9;
    }
    // All of f1 to f5 have names of the same length under the same directory, so every file costs
    // the same.
    const std::uint64_t file_cost = (dir.path() / "f1").string().size() + 9;
    // With a limit of base + 2*file_cost, five files go 2, 2, 1; one byte less gives five chunks
    // of one. A limit of 1 is below even the base cost, yet each chunk still carries one file.
    const Case cases[] = {
        {"below the base cost: one file each", 1, {"1 file", "1 file", "1 file", "1 file", "1 file"}},
        {"exactly two files fit", base + 2 * file_cost, {"2 files", "2 files", "1 file"}},
        {"one byte less: one each", base + 2 * file_cost - 1, {"1 file", "1 file", "1 file", "1 file", "1 file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no log, so log() sees only that case's lines.
        std::filesystem::remove(dir.path() / "log");
        // A fresh Screen per case, so command(0, 0, 0) is this case's command and not an earlier
        // one's.
        Screen local;
        const config::TaskPlan plan{
            {".frondelle.yml", {pattern(dir.path(), "*", files, {command, sh("echo all-at-once >> log", false)})}}};
        ASSERT_TRUE(
            run_tasks(plan, dir.path(), {.max_arg_length = c.max_arg_length}, local.parent(), *ctrl_c).has_value());
        const auto chunks = local.command(0, 0, 0).children();
        ASSERT_EQ(chunks.size(), c.details.size());
        std::vector<std::string> counts;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].message(), fmt::format("chunk {}/{}", i + 1, chunks.size()));
            EXPECT_EQ(chunks[i].detail(), c.details[i]);
            EXPECT_EQ(chunks[i].state(), LineState::COMPLETED);
            // The first character of a detail such as "2 files" is the count the script echoes as
            // $#, so the expected log becomes, for example, {"2", "2", "1"}.
            counts.push_back(c.details[i].substr(0, 1));
        }
        // "all-at-once" comes last and only once: commands run one after another, and the second
        // one is never chunked.
        counts.push_back("all-at-once");
        EXPECT_EQ(log(), counts);
        EXPECT_TRUE(local.command(0, 0, 1).children().empty());
    }
}

// The failed command writes to stderr, then stdout, then exits with 2.
TEST_F(RunTasks, FailedCommandShowsItsOutputThenTheExitCode) {
    const config::TaskPlan plan{
        {".frondelle.yml", {pattern(dir.path(), "*", {"a"}, {sh("printf 'x\\n' >&2; printf 'y\\n'; exit 2")})}}};
    ASSERT_FALSE(run(plan).has_value());
    const std::string text = screen.text();
    // Each find starts where the previous match was, so the check proves the order on screen: x,
    // then y, then the exit code.
    const auto x = text.find("x\n");
    const auto y = text.find("y\n", x);
    const auto code = text.find("exit code: 2\n", y);
    EXPECT_TRUE(x != std::string::npos && y != std::string::npos && code != std::string::npos) << text;
}

// Two patterns waiting for the same earlier one join the queue in plan order when it ends,
// however the processes are timed.
TEST_F(RunTasks, OnePermitKeepsPlanOrderWithRealProcesses) {
    // The first pattern shares a.txt with the second and b.txt with the third, so both wait for
    // it; its sleep makes it end well after they would otherwise have been ready.
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "*.txt", {"a.txt", "b.txt"}, {sh("sleep 0.05; echo all >> log")}),
          pattern(dir.path(), "a.txt", {"a.txt"}, {sh("echo a >> log")}),
          pattern(dir.path(), "b.txt", {"b.txt"}, {sh("echo b >> log")})}},
    };
    // Repeated because process timing varies from round to round; the order must hold every time.
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(dir.path() / "log");
        Screen local;
        ASSERT_TRUE(run_tasks(plan, dir.path(), {.concurrent = 1}, local.parent(), *ctrl_c).has_value());
        EXPECT_EQ(log(), (std::vector<std::string>{"all", "a", "b"}));
    }
}

TEST_F(RunTasks, CtrlCEndsRunningProcessesAndWinsOverAnEarlierFailure) {
    // "runs" waits until "fails" has created the file "failed", then starts a background sleep,
    // writes its pid to "child" and creates "ready". "dependant" shares b with "runs", so it can
    // only wait.
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "fails", {"a"}, {sh("touch failed; exit 1")}),
          pattern(dir.path(), "runs", {"b"},
                  {sh("while [ ! -e failed ]; do sleep 0.01; done; sleep 300 & echo $! > child; touch ready; wait")}),
          pattern(dir.path(), "dependant", {"b"}, {sh("echo ran-dependant >> log")})}},
    };
    // The thread requests the interrupt once "ready" appears; as a jthread it is joined when the
    // test body ends.
    std::jthread interrupter([&] {
        if (test_support::wait_for_file(dir.path() / "ready")) {
            ctrl_c->request();
        }
    });
    // continue_on_error keeps the failure from cancelling anything, so the cancellation here comes
    // from the interrupt alone, and the Cancelled result shows that it outranks Failed.
    const auto result = run(plan, {.continue_on_error = true});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Cancelled));
    EXPECT_EQ(screen.pattern(0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.command(0, 1, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.command(0, 2, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
    EXPECT_TRUE(log().empty());
    // The background child went with its group.
    pid_t child = -1;
    // Reads the pid of the background sleep, which the shell was waiting on when it was cancelled.
    std::ifstream(dir.path() / "child") >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test_support::wait_for_exit(child, 5000));
}

// However many patterns, the run keeps the same few threads: the caller's and the process set's
// workers, no more (the display draws plain lines here, without its refresh thread).
TEST_F(RunTasks, ThreadsStayFewWithManyPatterns) {
    // Skips where there is no /proc/self/status to count threads from.
    if (!std::ifstream("/proc/self/status")) {
        GTEST_SKIP() << "counts threads through /proc/self/status";
    }
    const auto threads = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Threads:")) {
                // substr(8) drops "Threads:"; stoul skips the whitespace before the number.
                return std::stoul(line.substr(8));
            }
        }
        return 0UL;
    };
    const unsigned long before = threads();
    // A thousand patterns, each with a file of its own, so none waits for another and with no
    // bound all may run at once.
    config::TaskPlan plan{{".frondelle.yml", {}}};
    for (int i = 0; i < 1000; ++i) {
        plan[0].tasks.push_back(pattern(dir.path(), fmt::format("p{}", i), {fmt::format("f{}", i)}, {word("true")}));
    }

    // The real launcher, looked at whenever a process starts.
    class Counting final : public Launcher {
    public:
        // Forwards each call to the real launcher and samples the thread count right after every
        // start, when the most work is in flight.
        Counting(Launcher& real, std::function<unsigned long()> threads)
            : m_real(real), m_threads(std::move(threads)) {}
        void resolve(std::size_t slot, const std::string& word, const fs::path& dir,
                     const std::optional<std::string>& search_path) override {
            m_real.resolve(slot, word, dir, search_path);
        }
        void start(std::size_t slot, const ChunkRequest& request) override {
            m_real.start(slot, request);
            most_threads = std::max(most_threads, m_threads());
            ++starts;
        }
        void terminate_all() override { m_real.terminate_all(); }
        void wait(std::vector<LaunchEvent>& events, int wake_fd) override { m_real.wait(events, wake_fd); }

        unsigned long most_threads = 0;
        std::size_t starts = 0;

    private:
        Launcher& m_real;
        std::function<unsigned long()> m_threads;
    };
    auto processes = ProcessSet::create(1000);
    ASSERT_TRUE(processes.has_value());
    Counting counting(**processes, threads);
    ASSERT_TRUE(run_tasks(plan, dir.path(), {}, screen.parent(), *ctrl_c, counting).has_value());
    EXPECT_EQ(counting.starts, 1000U);
    // Allows only the process set's fixed worker threads on top of the threads that existed before
    // the run.
    EXPECT_LE(counting.most_threads, before + ProcessSet::worker_threads) << "threads before the run: " << before;
}

// --- with scripted exits ---

TEST_F(RunTasks, EveryLineExistsAndIsPendingBeforeTheFirstCommand) {
    // Snapshots every line's state once, at the first start; later starts return at once.
    std::vector<std::string> seen;
    launcher.on_start = [&](const ChunkRequest&) {
        if (!seen.empty()) {
            return;
        }
        for (const Line& config : screen.parent().children()) {
            seen.push_back(config.message() + ":" + std::string(report::label(config.state())));
            for (const Line& pat : config.children()) {
                seen.push_back(pat.message() + ":" + std::string(report::label(pat.state())));
                for (const Line& cmd : pat.children()) {
                    seen.push_back(cmd.message() + ":" + std::string(report::label(cmd.state())));
                }
            }
        }
    };
    const config::TaskPlan plan{
        {"a.yml",
         {pattern(dir.path(), "p1", {"x"}, {word("one"), word("two")}),
          pattern(dir.path(), "p2", {"y"}, {word("three")})}},
        {"b.yml", {pattern(dir.path(), "p3", {"z"}, {word("four")})}},
    };
    ASSERT_TRUE(fake_run(plan, {.concurrent = 1}).has_value());
    // Only the path to the first command has STARTED; every other line is still PENDING, whose
    // label is empty, so those entries end in ":".
    EXPECT_EQ(seen, (std::vector<std::string>{"a.yml:STARTED", "p1:STARTED", "one:STARTED",
                                              "two:", "p2:", "three:", "b.yml:", "p3:", "four:"}));
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

// One permit: patterns run one at a time. Those without dependencies queue in plan order when
// the run starts; one with dependencies joins the end of the queue when the last of them ends,
// and patterns released by the same end join in plan order.
TEST_F(RunTasks, OnePermitGrantsTurnsInPlanOrderAsDependenciesEnd) {
    // configs lists, for each configuration, the files of each of its patterns; patterns are named
    // p0, p1 and so on across all configurations.
    struct Case {
        const char* name;
        std::vector<std::vector<std::vector<std::string>>> configs;  // files of each pattern
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"two waiting for the same one", {{{"a", "b"}, {"a"}, {"b"}}}, {"p0", "p1", "p2"}},
        {"a dependant joins behind those already queued", {{{"x"}, {"x"}, {"y"}}}, {"p0", "p2", "p1"}},
        {"interleaved chains", {{{"x"}, {"y"}, {"x"}, {"y"}}}, {"p0", "p1", "p2", "p3"}},
        {"a chain", {{{"x"}, {"x"}, {"x"}}}, {"p0", "p1", "p2"}},
        {"waiting for two", {{{"x"}, {"y"}, {"x", "y"}}}, {"p0", "p1", "p2"}},
        {"released late, runs last", {{{"y"}, {"x"}, {"x"}, {"z"}}}, {"p0", "p1", "p3", "p2"}},
        {"configurations never wait for each other", {{{"x"}, {"x"}}, {{"x"}}}, {"p0", "p2", "p1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::TaskPlan plan;
        int n = 0;
        for (const auto& config : c.configs) {
            plan.push_back({fmt::format("c{}/.frondelle.yml", plan.size()), {}});
            for (const auto& files : config) {
                plan.back().tasks.push_back(named(dir.path(), fmt::format("p{}", n++), files));
            }
        }
        FakeLauncher local;
        Screen screen_for_case;
        ASSERT_TRUE(run_tasks(plan, dir.path(), {.concurrent = 1}, screen_for_case.parent(), *ctrl_c, local));
        EXPECT_EQ(local.starts(), c.order);
        EXPECT_EQ(local.most_running, 1U);
    }
}

// Every way four patterns of one configuration can depend on each other, through shared files:
// with one permit they run one at a time, each after everything it depends on, those that
// depend on nothing in plan order, and the same way every time.
TEST_F(RunTasks, OnePermitInEveryArrangementOfDependencies) {
    // Each bit of `arrangement` (0 to 63) decides whether one pair shares a file named after it.
    // For example, arrangement 5 sets pairs (0,1) and (0,3), so p1 and p3 each wait for p0.
    const std::vector<std::pair<int, int>> pairs{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (unsigned arrangement = 0; arrangement < (1U << pairs.size()); ++arrangement) {
        SCOPED_TRACE(arrangement);
        std::vector<std::vector<std::string>> files(4);
        std::map<int, std::set<int>> shares;  // pattern -> earlier patterns it shares a file with
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if ((arrangement & (1U << k)) != 0) {
                const auto [a, b] = pairs[k];
                files[static_cast<std::size_t>(a)].push_back(fmt::format("f{}{}", a, b));
                files[static_cast<std::size_t>(b)].push_back(fmt::format("f{}{}", a, b));
                shares[b].insert(a);
            }
        }
        config::TaskPlan plan{{".frondelle.yml", {}}};
        for (int p = 0; p < 4; ++p) {
            // An own file keeps every pattern matched to at least one file, even when it shares
            // none.
            files[static_cast<std::size_t>(p)].push_back(fmt::format("own{}", p));
            plan[0].tasks.push_back(named(dir.path(), fmt::format("p{}", p), files[static_cast<std::size_t>(p)]));
        }
        std::vector<std::string> first_order;
        // Three runs of the same plan must give the same start order.
        for (int repeat = 0; repeat < 3; ++repeat) {
            FakeLauncher local;
            Screen screen_for_case;
            ASSERT_TRUE(run_tasks(plan, dir.path(), {.concurrent = 1}, screen_for_case.parent(), *ctrl_c, local));
            EXPECT_EQ(local.most_running, 1U);
            const auto order = local.starts();
            ASSERT_EQ(order.size(), 4U);
            std::vector<std::string> free_ones;
            for (int p = 0; p < 4; ++p) {
                const std::string name = fmt::format("p{}", p);
                for (const int earlier : shares[p]) {
                    EXPECT_LT(local.position(fmt::format("end p{}", earlier)), local.position("start " + name));
                }
                if (shares[p].empty()) {
                    free_ones.push_back(name);
                }
            }
            std::vector<std::string> free_in_run_order;
            std::copy_if(order.begin(), order.end(), std::back_inserter(free_in_run_order),
                         [&](const std::string& name) { return shares[name[1] - '0'].empty(); });
            EXPECT_EQ(free_in_run_order, free_ones);
            if (repeat == 0) {
                first_order = order;
            }
            EXPECT_EQ(order, first_order);
        }
    }
}

TEST_F(RunTasks, TwoPermitsNeverRunMoreThanTwoPatterns) {
    // Five independent patterns, then p5, which shares f0 with p0.
    config::TaskPlan plan{{".frondelle.yml", {}}};
    for (int i = 0; i < 5; ++i) {
        plan[0].tasks.push_back(named(dir.path(), fmt::format("p{}", i), {fmt::format("f{}", i)}));
    }
    // One more that waits for the first: it too gets its turn only within the two.
    plan[0].tasks.push_back(named(dir.path(), "p5", {"f0"}));
    ASSERT_TRUE(fake_run(plan, {.concurrent = 2}).has_value());
    EXPECT_EQ(launcher.most_running, 2U);
    // p5 is released when p0 ends and joins behind p2, p3 and p4, which were queued from the
    // start, so it runs last.
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));
    // While two run, the others stay PENDING: the third starts only when the first has ended.
    EXPECT_LT(launcher.position("end p0"), launcher.position("start p2"));
}

TEST_F(RunTasks, UnboundedPatternsRunAtOnceExceptThoseSharingAFile) {
    // A and B share x, so B waits for A. D shares nothing. C also has x but belongs to another
    // configuration, so it does not wait.
    const config::TaskPlan plan{
        {".frondelle.yml",
         {named(dir.path(), "A", {"x", "y"}), named(dir.path(), "B", {"z", "x"}), named(dir.path(), "D", {"w"})}},
        {"sub/.frondelle.yml", {named(dir.path() / "sub", "C", {"x"})}},
    };
    ASSERT_TRUE(fake_run(plan).has_value());
    // A, D and C run together; B starts only after A ends.
    EXPECT_EQ(launcher.most_running, 3U);
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"A", "D", "C", "B"}));
    EXPECT_LT(launcher.position("end A"), launcher.position("start B"));
    EXPECT_LT(launcher.position("start C"), launcher.position("end A"));
}

TEST_F(RunTasks, APatternRunsItsCommandsAndChunksOneAfterAnother) {
    const config::TaskPlan plan{
        {".frondelle.yml", {pattern(dir.path(), "p", {"a", "b", "c"}, {word("first"), word("second")})}}};
    // A limit below any command line: every file in a chunk of its own.
    ASSERT_TRUE(fake_run(plan, {.max_arg_length = 1}).has_value());
    EXPECT_EQ(launcher.log, (std::vector<std::string>{"start first", "end first", "start first", "end first",
                                                      "start first", "end first", "start second", "end second",
                                                      "start second", "end second", "start second", "end second"}));
    // The fifth start is the second command's second chunk, so it gets the file b alone.
    EXPECT_EQ(launcher.started.at(4).argv, (std::vector<std::string>{"second", (dir.path() / "b").string()}));
}

// A command in chunks says on its line how far it has come; every pattern's result comes back in
// plan order, without a time for one that never started.
TEST_F(RunTasks, ChunkedCommandsShowTheirProgressAndPatternsTheirResults) {
    std::vector<std::string> progress;
    // Records the command line's detail at each lint start, before that chunk runs.
    launcher.on_start = [&](const ChunkRequest& request) {
        if (request.argv[0] == "lint") {
            progress.push_back(screen.command(0, 0, 0).detail());
        }
    };
    launcher.exit = [](const ChunkRequest& request) {
        return request.argv[0] == "fails" ? ChunkOutcome{LineState::FAILED, "exit code: 1\n"} : ChunkOutcome{};
    };
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "p", {"a", "b", "c"}, {word("lint")}), pattern(dir.path(), "q", {"d"}, {word("fails")}),
          pattern(dir.path(), "r", {"e"}, {word("never")})}}};
    std::vector<PatternResult> results;
    // With one permit, q fails while r is still waiting; without continue_on_error, r is cancelled
    // before its turn.
    ASSERT_FALSE(fake_run(plan, {.concurrent = 1, .max_arg_length = 1, .results = &results}).has_value());
    // At the k-th start, k chunks and k files are done, counted against 3 of each.
    EXPECT_EQ(progress, (std::vector<std::string>{"0/3 chunks, 0/3 files done", "1/3 chunks, 1/3 files done",
                                                  "2/3 chunks, 2/3 files done"}));
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].state, LineState::COMPLETED);
    EXPECT_TRUE(results[0].duration.has_value());
    EXPECT_EQ(results[1].state, LineState::FAILED);
    EXPECT_TRUE(results[1].duration.has_value());
    EXPECT_EQ(results[2].state, LineState::CANCELLED);
    EXPECT_FALSE(results[2].duration.has_value());
}

TEST_F(RunTasks, FailureCancelsEverythingUnfinished) {
    launcher.exit = [](const ChunkRequest& request) {
        return request.argv[0] == "fails" ? ChunkOutcome{LineState::FAILED, "exit code: 1\n"} : ChunkOutcome{};
    };
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "fails", {"a"}, {word("fails"), word("second")}), named(dir.path(), "runs", {"b"}),
          named(dir.path(), "queued", {"c"}), named(dir.path(), "dependant", {"a"}),
          pattern(dir.path(), "chunks", {"d", "e"}, {word("chunked")})}},
    };
    const auto result = fake_run(plan, {.concurrent = 2});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Failed));
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"fails", "runs"}));
    // Lines of the failed command, its pattern and its configuration show FAILED.
    EXPECT_EQ(screen.command(0, 0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.pattern(0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
    // The running process was terminated, the rest never started.
    for (const Line& line : {screen.command(0, 0, 1), screen.pattern(0, 1), screen.command(0, 1, 0),
                             screen.pattern(0, 2), screen.command(0, 2, 0), screen.pattern(0, 3),
                             screen.command(0, 3, 0), screen.pattern(0, 4), screen.command(0, 4, 0)}) {
        EXPECT_EQ(line.state(), LineState::CANCELLED) << line.message();
    }
    EXPECT_NE(screen.text().find("exit code: 1"), std::string::npos);
}

TEST_F(RunTasks, AFailedChunkCancelsTheChunksAfterIt) {
    int chunk = 0;
    // The second chunk to end fails; with a limit of 1, that is the lint chunk for file b.
    launcher.exit = [&](const ChunkRequest&) {
        return ++chunk == 2 ? ChunkOutcome{LineState::FAILED, "exit code: 1\n"} : ChunkOutcome{};
    };
    const config::TaskPlan plan{
        {".frondelle.yml", {pattern(dir.path(), "p", {"a", "b", "c", "d"}, {word("lint"), word("fix")})}}};
    ASSERT_FALSE(fake_run(plan, {.max_arg_length = 1}).has_value());
    const auto chunks = screen.command(0, 0, 0).children();
    ASSERT_EQ(chunks.size(), 4U);
    EXPECT_EQ(chunks[0].state(), LineState::COMPLETED);
    EXPECT_EQ(chunks[1].state(), LineState::FAILED);
    EXPECT_EQ(chunks[2].state(), LineState::CANCELLED);
    EXPECT_EQ(chunks[3].state(), LineState::CANCELLED);
    EXPECT_EQ(screen.command(0, 0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.command(0, 0, 1).state(), LineState::CANCELLED);
    // Only the chunks for a and b ever started; the later chunks and all of "fix" are cancelled
    // without starting.
    EXPECT_EQ(launcher.started.size(), 2U);
}

TEST_F(RunTasks, ContinueOnErrorRunsEverythingAndStillFails) {
    launcher.exit = [](const ChunkRequest& request) {
        return request.argv[0] == "fails" ? ChunkOutcome{LineState::FAILED, "exit code: 1\n"} : ChunkOutcome{};
    };
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "first", {"a"}, {word("fails"), word("second")}),
          pattern(dir.path(), "other", {"b"}, {word("fails")}), named(dir.path(), "dependant", {"a"})}},
    };
    // No bound: "first" and "other" both start at once, each with a failing command. "second" runs
    // after first's failure, and "dependant" runs once "first" ends, though "first" failed.
    const auto result = fake_run(plan, {.continue_on_error = true});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Failed));
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"fails", "fails", "second", "dependant"}));
    EXPECT_EQ(screen.command(0, 0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.command(0, 0, 1).state(), LineState::COMPLETED);
    EXPECT_EQ(screen.command(0, 1, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.pattern(0, 2).state(), LineState::COMPLETED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
}

TEST_F(RunTasks, CtrlCWhileRunningCancelsTheRest) {
    // Requests the interrupt once both permits are taken, so p2, still waiting, never starts.
    launcher.on_wait = [&] {
        if (launcher.started.size() == 2) {
            ctrl_c->request();
        }
    };
    const config::TaskPlan plan{
        {".frondelle.yml",
         {named(dir.path(), "p0", {"a"}), named(dir.path(), "p1", {"b"}), named(dir.path(), "p2", {"c"})}}};
    const auto result = fake_run(plan, {.concurrent = 2});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Cancelled));
    EXPECT_EQ(launcher.starts(), (std::vector<std::string>{"p0", "p1"}));
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(screen.pattern(0, p).state(), LineState::CANCELLED) << p;
    }
    EXPECT_EQ(screen.config(0).state(), LineState::CANCELLED);
}

TEST_F(RunTasks, CtrlCBeforeTheRunLetsNothingStart) {
    // The interrupt is requested before the call, so the run starts nothing, and every line, the
    // configuration included, ends CANCELLED.
    ctrl_c->request();
    const config::TaskPlan plan{{".frondelle.yml", {named(dir.path(), "p0", {"a"}), named(dir.path(), "p1", {"a"})}}};
    const auto result = fake_run(plan);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Cancelled));
    EXPECT_TRUE(launcher.log.empty());
    for (const Line& line : {screen.config(0), screen.pattern(0, 0), screen.command(0, 0, 0), screen.pattern(0, 1),
                             screen.command(0, 1, 0)}) {
        EXPECT_EQ(line.state(), LineState::CANCELLED) << line.message();
    }
}

TEST_F(RunTasks, ThrowingTaskPanicsAndCancelsItsDependants) {
    // Throws from inside the launcher's start, which the run treats as a task that failed
    // unexpectedly.
    launcher.on_start = [](const ChunkRequest& request) {
        if (request.argv.front() == "boom") {
            throw std::runtime_error("boom");
        }
    };
    // p3 shares y with p2, so it waits for p2 and is cancelled when p2 panics.
    const config::TaskPlan plan{
        {"a.yml",
         {pattern(dir.path(), "p1", {"x"}, {word("ok")}), pattern(dir.path(), "p2", {"y"}, {word("boom")}),
          pattern(dir.path(), "p3", {"y"}, {word("ok")})}},
    };
    const auto result = fake_run(plan);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Panicked));
    // The error carries the thrown exception's text.
    EXPECT_EQ(result.error().to_string(), "task 2 panicked with message \"boom\"");
    EXPECT_EQ(screen.command(0, 2, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.pattern(0, 2).state(), LineState::CANCELLED);
    // The group of a panicked task keeps its line; closing the display settles it.
    EXPECT_EQ(screen.config(0).state(), LineState::STARTED);
}

TEST(RunErrors, CarryTheirKindsAndTexts) {
    EXPECT_EQ(run_error_failed().to_string(), "failed");
    EXPECT_TRUE(run_error_cancelled().is(RunError::Cancelled));
    // With an empty message, the "with message" part is left out of the text.
    EXPECT_EQ(run_error_panicked(7, "").to_string(), "task 7 panicked");
    EXPECT_EQ(run_error_runtime(util::Error("out of threads")).to_string(),
              "failed to create async runtime: out of threads");
}

}  // namespace
}  // namespace runner
