#include "runner/run_tasks.hpp"

#include "runner/program_lookup.hpp"
#include "runner/run_error.hpp"
#include "support/memory_stream.hpp"
#include "support/process.hpp"
#include "support/temp_repo.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace runner {
namespace {

namespace fs = std::filesystem;
using report::Line;
using report::LineState;

// A display in plain verbose mode writing into memory, as on a redirected stderr.
class Screen {
public:
    Screen()
        : m_display(report::Display::create(
              report::Verbosity::Verbose,
              report::DisplayOptions{.fd = m_stream.fd(),
                                     .is_terminal = false,
                                     .getenv = [](std::string_view) { return std::optional<std::string>(); },
                                     .width = 100})),
          m_parent(m_display->root().add_line("Running tasks")) {}

    const Line& parent() const { return m_parent; }
    std::string text() const { return m_stream.text(); }
    // The lines of configuration `c`, pattern `p`, command `k` (-1: stop at the level above).
    Line config(std::size_t c) const { return m_parent.children().at(c); }
    Line pattern(std::size_t c, std::size_t p) const { return config(c).children().at(p); }
    Line command(std::size_t c, std::size_t p, std::size_t k) const { return pattern(c, p).children().at(k); }

private:
    test_support::MemoryStream m_stream;
    std::shared_ptr<report::Display> m_display;
    Line m_parent;
};

// A shell command; the files come after the script as "$@". `w WORD` waits (up to about five
// seconds) until WORD is in the log and fails the script otherwise; `w WORD N` waits N turns.
config::TaskCommand sh(const std::string& script, bool pass_filenames = true) {
    const std::string helpers =
        "w() { i=0; while ! grep -qx \"$1\" log 2>/dev/null; do i=$((i+1)); "
        "[ $i -gt ${2:-250} ] && return 1; sleep 0.02; done; }; ";
    return config::TaskCommand{script, "sh", {"-c", helpers + script, "sh"}, pass_filenames};
}

config::MatchedTask pattern(const fs::path& dir, std::string name, const std::vector<std::string>& files,
                            std::vector<config::TaskCommand> commands) {
    config::MatchedTask task{std::move(name), std::move(commands), {}, dir};
    for (const auto& file : files) {
        task.files.push_back(dir / file);
    }
    return task;
}

class RunTasks : public ::testing::Test {
protected:
    util::Result<void> run(const config::TaskPlan& plan, RunOptions options = {}, std::stop_token ctrl_c = {}) {
        return run_tasks(plan, dir.path(), options, screen.parent(), std::move(ctrl_c));
    }
    std::vector<std::string> log() const {
        std::ifstream in(dir.path() / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::size_t position(const std::string& entry) const {
        const auto lines = log();
        const auto found = std::find(lines.begin(), lines.end(), entry);
        EXPECT_NE(found, lines.end()) << entry << " missing";
        return static_cast<std::size_t>(found - lines.begin());
    }

    test_support::TempDir dir;
    Screen screen;
};

TEST_F(RunTasks, SuccessfulRunCompletesEveryLineAndPassesFilesAfterArguments) {
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "*.js", {"a.js", "b c.js", "d.js"},
                  {sh("printf '%s\\n' \"$@\" >> log"), sh("echo \"count $#\" >> log", false)})}},
    };
    ASSERT_TRUE(run(plan).has_value());
    const std::string d = dir.path().string();
    EXPECT_EQ(log(), (std::vector<std::string>{d + "/a.js", d + "/b c.js", d + "/d.js", "count 0"}));
    EXPECT_EQ(screen.config(0).message(), ".frondelle.yml");
    EXPECT_EQ(screen.pattern(0, 0).message(), "*.js");
    EXPECT_EQ(screen.pattern(0, 0).detail(), "3 files");
    for (const Line& line : {screen.config(0), screen.pattern(0, 0), screen.command(0, 0, 0), screen.command(0, 0, 1)}) {
        EXPECT_EQ(line.state(), LineState::COMPLETED) << line.message();
    }
    // Files that fit the limit run as one process, under the command's own line.
    EXPECT_TRUE(screen.command(0, 0, 0).children().empty());
}

TEST_F(RunTasks, PatternsSharingAFileRunInConfigurationOrderOthersOverlap) {
    // A and B share x; C (another configuration) has nothing in common with either. A sees C
    // start while it runs, then gives B a chance to start too early before ending.
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "A", {"x", "y"}, {sh("echo start-A >> log; w start-C; w start-B 15; echo end-A >> log")}),
          pattern(dir.path(), "B", {"z", "x"}, {sh("echo start-B >> log; echo end-B >> log")})}},
        {"sub/.frondelle.yml",
         {pattern(dir.path() / "sub", "C", {"c"}, {sh("echo start-C >> ../log; cd ..; w start-A; echo end-C >> log")})}},
    };
    fs::create_directories(dir.path() / "sub");
    ASSERT_TRUE(run(plan).has_value());
    EXPECT_LT(position("end-A"), position("start-B"));
    EXPECT_LT(position("start-C"), position("end-A"));
    EXPECT_LT(position("start-A"), position("end-C"));
}

TEST_F(RunTasks, OnePermitRunsPatternsStrictlyInPlanOrder) {
    config::TaskPlan plan{{"a/.frondelle.yml", {}}, {"b/.frondelle.yml", {}}};
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        plan[i < 3 ? 0 : 1].tasks.push_back(
            pattern(dir.path(), "p" + n, {"f" + n}, {sh("echo start-" + n + " >> log; echo end-" + n + " >> log")}));
        expected.push_back("start-" + n);
        expected.push_back("end-" + n);
    }
    ASSERT_TRUE(run(plan, {.concurrent = 1}).has_value());
    EXPECT_EQ(log(), expected);
}

TEST_F(RunTasks, TwoPermitsNeverRunMoreThanTwoPatterns) {
    config::TaskPlan plan{{".frondelle.yml", {}}};
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        // Each waits until two have started, so that two do overlap whenever permits allow.
        plan[0].tasks.push_back(pattern(dir.path(), "p" + n, {"f" + n},
                                        {sh("echo start >> log; "
                                            "i=0; while [ $(grep -c start log) -lt 2 ] && [ $i -lt 250 ]; do "
                                            "i=$((i+1)); sleep 0.02; done; echo end >> log")}));
    }
    ASSERT_TRUE(run(plan, {.concurrent = 2}).has_value());
    int running = 0;
    int most = 0;
    for (const auto& entry : log()) {
        running += entry == "start" ? 1 : -1;
        most = std::max(most, running);
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(log().size(), 10U);
}

TEST_F(RunTasks, FailureCancelsEverythingUnfinished) {
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "fails", {"a"}, {sh("w started; exit 1"), sh("echo ran-second >> log")}),
          pattern(dir.path(), "runs", {"b"}, {sh("echo started >> log; exec sleep 300")}),
          pattern(dir.path(), "queued", {"c"}, {sh("echo ran-queued >> log")}),
          pattern(dir.path(), "dependant", {"a"}, {sh("echo ran-dependant >> log")})}},
    };
    const auto result = run(plan, {.concurrent = 2});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Failed));
    EXPECT_EQ(log(), std::vector<std::string>{"started"});
    EXPECT_EQ(screen.command(0, 0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.pattern(0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
    // The running process was terminated, the rest never started.
    for (const Line& line : {screen.command(0, 0, 1), screen.pattern(0, 1), screen.command(0, 1, 0),
                             screen.pattern(0, 2), screen.command(0, 2, 0), screen.pattern(0, 3),
                             screen.command(0, 3, 0)}) {
        EXPECT_EQ(line.state(), LineState::CANCELLED) << line.message();
    }
    EXPECT_NE(screen.text().find("exit code: 1"), std::string::npos);
}

TEST_F(RunTasks, ContinueOnErrorRunsEverythingAndStillFails) {
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "fails", {"a"}, {sh("exit 1"), sh("echo ran-second >> log")}),
          pattern(dir.path(), "other", {"b"}, {config::TaskCommand{"missing", "frondelle-no-such-program", {}, true}}),
          pattern(dir.path(), "dependant", {"a"}, {sh("echo ran-dependant >> log")})}},
    };
    const auto result = run(plan, {.continue_on_error = true});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Failed));
    auto entries = log();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"ran-dependant", "ran-second"}));
    EXPECT_EQ(screen.command(0, 0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.command(0, 0, 1).state(), LineState::COMPLETED);
    EXPECT_EQ(screen.command(0, 1, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.pattern(0, 2).state(), LineState::COMPLETED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
    EXPECT_NE(screen.text().find("failed to run: No such file or directory"), std::string::npos);
}

TEST_F(RunTasks, CtrlCCancelsAndWinsOverAnEarlierFailure) {
    const config::TaskPlan plan{
        {".frondelle.yml",
         {pattern(dir.path(), "fails", {"a"}, {sh("echo failed >> log; exit 1")}),
          pattern(dir.path(), "runs", {"b"}, {sh("w failed; touch ready; exec sleep 300")}),
          pattern(dir.path(), "dependant", {"b"}, {sh("echo ran-dependant >> log")})}},
    };
    std::stop_source ctrl_c;
    util::Result<void> result;
    std::jthread runner([&] { result = run(plan, {.continue_on_error = true}, ctrl_c.get_token()); });
    ASSERT_TRUE(test_support::wait_for_file(dir.path() / "ready"));
    ctrl_c.request_stop();
    runner.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Cancelled));
    EXPECT_EQ(screen.pattern(0, 0).state(), LineState::FAILED);
    EXPECT_EQ(screen.command(0, 1, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.command(0, 2, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.config(0).state(), LineState::FAILED);
    EXPECT_EQ(log(), std::vector<std::string>{"failed"});
}

TEST_F(RunTasks, ChunksGetNumberedLinesAndNeverSplitWithoutFileNames) {
    const std::vector<std::string> files{"f1", "f2", "f3", "f4", "f5"};
    struct Case {
        const char* name;
        std::uint64_t max_arg_length;
        std::vector<std::string> details;
    };
    const std::string program = resolve_program("sh", dir.path(), std::nullopt);
    const auto command = sh("echo \"$#\" >> log");
    std::uint64_t base = program.size() + 9;
    for (const auto& arg : command.args) {
        base += arg.size() + 9;
    }
    const std::uint64_t file_cost = (dir.path() / "f1").string().size() + 9;
    const Case cases[] = {
        {"below the base cost: one file each", 1, {"1 file", "1 file", "1 file", "1 file", "1 file"}},
        {"exactly two files fit", base + 2 * file_cost, {"2 files", "2 files", "1 file"}},
        {"one byte less: one each", base + 2 * file_cost - 1, {"1 file", "1 file", "1 file", "1 file", "1 file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "log");
        Screen local;
        const config::TaskPlan plan{{".frondelle.yml", {pattern(dir.path(), "*", files, {command, sh("echo all-at-once >> log", false)})}}};
        ASSERT_TRUE(run_tasks(plan, dir.path(), {.max_arg_length = c.max_arg_length}, local.parent(), {}).has_value());
        const auto chunks = local.command(0, 0, 0).children();
        ASSERT_EQ(chunks.size(), c.details.size());
        std::vector<std::string> counts;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].message(), fmt::format("chunk {}/{}", i + 1, chunks.size()));
            EXPECT_EQ(chunks[i].detail(), c.details[i]);
            EXPECT_EQ(chunks[i].state(), LineState::COMPLETED);
            counts.push_back(c.details[i].substr(0, 1));
        }
        counts.push_back("all-at-once");
        EXPECT_EQ(log(), counts);
        EXPECT_TRUE(local.command(0, 0, 1).children().empty());
    }
}

TEST_F(RunTasks, FailedCommandShowsItsOutputThenTheExitCode) {
    const config::TaskPlan plan{
        {".frondelle.yml", {pattern(dir.path(), "*", {"a"}, {sh("printf 'x\\n' >&2; printf 'y\\n'; exit 2")})}}};
    ASSERT_FALSE(run(plan).has_value());
    const std::string text = screen.text();
    const auto x = text.find("x\n");
    const auto y = text.find("y\n", x);
    const auto code = text.find("exit code: 2\n", y);
    EXPECT_TRUE(x != std::string::npos && y != std::string::npos && code != std::string::npos) << text;
}

// Processes replaced by a function, for what real processes cannot show.
class FakeLauncher final : public Launcher {
public:
    explicit FakeLauncher(std::function<ChunkOutcome(const ChunkRequest&)> run) : m_run(std::move(run)) {}
    std::string resolve(const std::string& word, const fs::path&, const std::optional<std::string>&) override {
        return word;
    }
    ChunkOutcome run_chunk(const ChunkRequest& request, std::stop_token) override { return m_run(request); }

private:
    std::function<ChunkOutcome(const ChunkRequest&)> m_run;
};

config::TaskCommand word(const std::string& program) {
    return config::TaskCommand{program, program, {}, true};
}

TEST_F(RunTasks, EveryLineExistsAndIsPendingBeforeTheFirstCommand) {
    std::vector<std::string> seen;
    bool first = true;
    FakeLauncher launcher([&](const ChunkRequest&) {
        if (first) {
            first = false;
            for (const Line& config : screen.parent().children()) {
                seen.push_back(config.message() + ":" + std::string(report::label(config.state())));
                for (const Line& pat : config.children()) {
                    seen.push_back(pat.message() + ":" + std::string(report::label(pat.state())));
                    for (const Line& cmd : pat.children()) {
                        seen.push_back(cmd.message() + ":" + std::string(report::label(cmd.state())));
                    }
                }
            }
        }
        return ChunkOutcome{};
    });
    const config::TaskPlan plan{
        {"a.yml", {pattern(dir.path(), "p1", {"x"}, {word("one"), word("two")}), pattern(dir.path(), "p2", {"y"}, {word("three")})}},
        {"b.yml", {pattern(dir.path(), "p3", {"z"}, {word("four")})}},
    };
    ASSERT_TRUE(run_tasks(plan, dir.path(), {.concurrent = 1}, screen.parent(), {}, launcher).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"a.yml:STARTED", "p1:STARTED", "one:STARTED", "two:", "p2:", "three:",
                                              "b.yml:", "p3:", "four:"}));
}

TEST_F(RunTasks, ThrowingTaskPanicsAndCancelsItsDependants) {
    FakeLauncher launcher([](const ChunkRequest& request) -> ChunkOutcome {
        if (request.argv.front() == "boom") {
            throw std::runtime_error("boom");
        }
        return {};
    });
    const config::TaskPlan plan{
        {"a.yml", {pattern(dir.path(), "p1", {"x"}, {word("ok")}), pattern(dir.path(), "p2", {"y"}, {word("boom")}),
                   pattern(dir.path(), "p3", {"y"}, {word("ok")})}},
    };
    const auto result = run_tasks(plan, dir.path(), {}, screen.parent(), {}, launcher);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(RunError::Panicked));
    EXPECT_EQ(result.error().to_string(), "task 2 panicked with message \"boom\"");
    EXPECT_EQ(screen.command(0, 2, 0).state(), LineState::CANCELLED);
    EXPECT_EQ(screen.pattern(0, 2).state(), LineState::CANCELLED);
}

TEST(RunErrors, CarryTheirKindsAndTexts) {
    EXPECT_EQ(run_error_failed().to_string(), "failed");
    EXPECT_TRUE(run_error_cancelled().is(RunError::Cancelled));
    EXPECT_EQ(run_error_panicked(7, "").to_string(), "task 7 panicked");
    EXPECT_EQ(run_error_runtime(util::Error("out of threads")).to_string(), "failed to create async runtime: out of threads");
}

}  // namespace
}  // namespace runner
