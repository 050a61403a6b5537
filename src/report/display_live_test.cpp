/*
 * Drives live mode end to end. Each test creates a Display on the slave side of a pseudo-terminal
 * with is_terminal forced and a fake environment, changes lines, closes the display, and renders
 * the captured bytes with a terminal emulator. It then compares the screen text, cursor
 * visibility, lines that overflowed the width and unknown escape sequences. Covered are the final
 * tree and the report of output at close, verbosity and colours, fallback glyphs, width cutting,
 * trees taller than the screen, the spinner and idle silence, coalescing of changes, use from many
 * threads, and destruction without close. Fatal signals and Ctrl-Z are tested in forked children
 * that install the signal owner; the last test checks the fall-back to plain mode.
 */
#include "report/display.hpp"

#include "report/terminal_restore.hpp"
#include "support/fake_env.hpp"
#include "support/terminal.hpp"
#include "util/signals.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace report {
namespace {

using test_support::env_of;
using test_support::Pty;
using test_support::render;

// TERM defaults to xterm-256color; the mode check makes any test fail early if these options ever
// yield plain mode.
std::shared_ptr<Display> live_display(const Pty& pty, Verbosity verbosity,
                                      std::map<std::string, std::string> env = {
                                          {"TERM", "xterm-256color"}}) {
    DisplayOptions options;
    options.fd = pty.slave_fd();
    options.is_terminal = true;
    options.getenv = env_of(std::move(env));
    auto display = Display::create(verbosity, std::move(options));
    EXPECT_EQ(display->mode(), DisplayMode::Live);
    return display;
}

// Counts matches that do not overlap, because the search skips past each whole match.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// One configuration with a pattern that passes (its linter talking) and one that fails: one
// command fails with output, one fails silently, and one is still running when the display closes.
void run_mixed(Display& display) {
    Line run = display.root().add_line("Running tasks for 3 files");
    Line config = run.add_line(".frondelle.yml");
    Line js = config.add_line("*.js");
    js.set_detail("2 files");
    Line eslint = js.add_line("eslint --fix");
    Line prettier = js.add_line("prettier --write");
    Line md = config.add_line("*.md");
    md.set_detail("1 file");
    Line mdlint = md.add_line("markdownlint");
    Line silent = md.add_line("vale");
    Line slow = md.add_line("slow");

    // Every line is STARTED first, so all of them are attached before any finishes.
    for (const Line& l : {run, config, js, md, eslint, prettier, mdlint, silent, slow}) {
        l.set_state(LineState::STARTED);
    }
    eslint.append_output("checked 2 files\n");
    eslint.set_state(LineState::COMPLETED);
    prettier.set_state(LineState::COMPLETED);
    js.set_state(LineState::COMPLETED);
    mdlint.append_output("README.md:1 bad heading\nexit status 1");
    mdlint.set_state(LineState::FAILED);
    silent.set_state(LineState::FAILED);
    // `slow` gets output but never a final state; close turns it CANCELLED, drawn as ⊘.
    slow.append_output("partial\n");
    md.set_state(LineState::FAILED);
    config.set_state(LineState::FAILED);
    run.set_state(LineState::FAILED);
}

// At Normal, the successful *.js group collapses to one line, and only markdownlint's output is
// reported. vale failed without output and gets no section, and the cancelled slow's output is not
// shown.
TEST(LiveDisplay, LeavesTheFinalTreeAndReportsFailedOutputAtClose) {
    Pty pty(60, 40);
    auto display = live_display(pty, Verbosity::Normal);
    run_mixed(*display);
    display->close();
    const std::string bytes = pty.finish();

    EXPECT_TRUE(bytes.starts_with("\x1b[?25l"));
    auto screen = render(bytes, 60, 40);
    EXPECT_EQ(screen.text(),
              "✖ Running tasks for 3 files\n"
              "  ✖ .frondelle.yml\n"
              "    ✔ *.js — 2 files\n"  // finished successfully: collapsed
              "    ✖ *.md — 1 file\n"
              "      ✖ markdownlint\n"
              "      ✖ vale\n"
              "      ⊘ slow\n"  // still running at close
              "\n"
              "\n"
              "✖ .frondelle.yml ❯ *.md ❯ markdownlint\n"
              "README.md:1 bad heading\n"
              "exit status 1\n");
    EXPECT_TRUE(screen.cursor_visible);
    // No overflows: no drawn line wrapped past 60 columns. No unknown sequences: every escape the
    // frame emitted is one the emulator understands.
    EXPECT_EQ(screen.overflows, 0u);
    EXPECT_TRUE(screen.unknown_sequences.empty());
    // Styled as on the display: the failed glyph in red, the failed leaf's message too.
    EXPECT_NE(bytes.find("\r\n\x1b[31m✖\x1b[0m .frondelle.yml ❯ *.md ❯ markdownlint\r\n"),
              std::string::npos);
    // SGR 31 (red) wraps both the failed glyph and the failed leaf's message in the tree.
    EXPECT_NE(bytes.find("\x1b[31m✖\x1b[0m \x1b[31mmarkdownlint\x1b[0m"), std::string::npos);
}

// At Verbose nothing collapses, and the report takes every line with output: eslint's completed
// output and slow's cancelled "partial", but still not the silent vale.
TEST(LiveDisplay, VerboseKeepsEverythingExpandedAndReportsAllOutput) {
    Pty pty(60, 40);
    auto display = live_display(pty, Verbosity::Verbose,
                                {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}});
    run_mixed(*display);
    display->close();
    const std::string bytes = pty.finish();
    // With NO_COLOR set, no foreground-colour SGR sequence ("ESC [3…") may appear anywhere in the
    // bytes.
    EXPECT_EQ(bytes.find("\x1b[3"), std::string::npos) << "NO_COLOR must disable colours";
    auto screen = render(bytes, 60, 40);
    EXPECT_EQ(screen.text(),
              "✖ Running tasks for 3 files\n"
              "  ✖ .frondelle.yml\n"
              "    ✔ *.js — 2 files\n"
              "      ✔ eslint --fix\n"
              "      ✔ prettier --write\n"
              "    ✖ *.md — 1 file\n"
              "      ✖ markdownlint\n"
              "      ✖ vale\n"
              "      ⊘ slow\n"
              "\n"
              "\n"
              "✔ .frondelle.yml ❯ *.js ❯ eslint --fix\n"
              "checked 2 files\n"
              "\n"
              "✖ .frondelle.yml ❯ *.md ❯ markdownlint\n"
              "README.md:1 bad heading\n"
              "exit status 1\n"
              "\n"
              "⊘ .frondelle.yml ❯ *.md ❯ slow\n"
              "partial\n");
    EXPECT_TRUE(screen.cursor_visible);
}

// Plain xterm, without the 256-colour suffix, yields the fallback glyphs ‼ and √, and since no
// line has output the screen ends right after the tree.
TEST(LiveDisplay, FallbackGlyphsAndNoReportWithoutOutput) {
    Pty pty(40, 10);
    auto display = live_display(pty, Verbosity::Normal, {{"TERM", "xterm"}});
    Line step = display->root().add_line("Preparing");
    Line child = step.add_line("lint");
    step.set_state(LineState::STARTED);
    child.set_state(LineState::WARN);
    step.set_state(LineState::WARN);
    display->root().add_line("Cleaning up").set_state(LineState::COMPLETED);
    display->close();
    auto screen = render(pty.finish(), 40, 10);
    EXPECT_EQ(screen.text(), "‼ Preparing\n  ‼ lint\n√ Cleaning up\n");
}

TEST(LiveDisplay, CutsEveryDrawnLineToTheTerminalWidth) {
    const unsigned columns = 24;
    Pty pty(columns, 20);
    auto display = live_display(pty, Verbosity::Verbose);
    Line parent = display->root().add_line("Running tasks for 1000 files");
    Line config = parent.add_line("packages/very/deep/.frondelle.yml");
    Line cmd = config.add_line("日本語のコマンド --with --many --arguments");
    cmd.set_detail("a detail that is long as well");
    parent.set_state(LineState::STARTED);
    config.set_state(LineState::STARTED);
    cmd.set_state(LineState::STARTED);
    // Waits until a frame with the wide text has gone out while the command runs, so cutting is
    // checked on a running frame as well as on the final one.
    ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.find("日本") != std::string::npos; }));
    cmd.set_state(LineState::COMPLETED);
    config.set_state(LineState::COMPLETED);
    parent.set_state(LineState::COMPLETED);
    display->close();
    auto screen = render(pty.finish(), columns, 20);
    // Lines holding double-width characters are cut too, and none of them wraps.
    EXPECT_EQ(screen.overflows, 0u);
    EXPECT_EQ(screen.text(),
              "✔ Running tasks for 100\n"
              "  ✔ packages/very/deep/\n"
              "    ✔ 日本語のコマンド\n");
}

// Thirteen lines on six rows. Each start waits for new bytes, so the block is redrawn many times
// over a screen too short for it, yet the final text lists every line exactly once.
TEST(LiveDisplay, ATreeTallerThanTheScreenIsNeverDrawnTwice) {
    const unsigned rows = 6;
    Pty pty(40, rows);
    auto display = live_display(pty, Verbosity::Normal);
    Line group = display->root().add_line("Group");
    std::vector<Line> lines;
    for (int i = 0; i < 12; ++i) {
        lines.push_back(group.add_line("task " + std::to_string(i)));
    }
    group.set_state(LineState::STARTED);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i].set_state(LineState::STARTED);
        // Let a frame go out for every step, so the block really is redrawn many times.
        std::size_t before = pty.output().size();
        ASSERT_TRUE(pty.wait_for([&](const std::string& out) { return out.size() > before; }));
    }
    // Even-numbered tasks finish; the odd ones, and the group, are still running when the display
    // closes.
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        lines[i].set_state(LineState::COMPLETED);
    }
    display->close();
    auto screen = render(pty.finish(), 40, rows);
    std::string expected = "⊘ Group\n";  // still running at close
    for (std::size_t i = 0; i < lines.size(); ++i) {
        expected += (i % 2 == 0 ? "  ✔ task " : "  ⊘ task ") + std::to_string(i) + "\n";
    }
    EXPECT_EQ(screen.text(), expected);
}

// Both spinner frames must appear, so the refresh thread advances a running line without any
// change to it. Once the line is final, 400 ms pass without a single new byte.
TEST(LiveDisplay, SpinsWhileRunningAndFallsSilentWhenNothingChanges) {
    Pty pty(40, 10);
    auto display = live_display(pty, Verbosity::Normal, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}});
    Line line = display->root().add_line("formatting");
    line.set_state(LineState::STARTED);
    // The first frame shows the first spinner frame; the refresh thread moves it on.
    ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.find("⠋ formatting") != std::string::npos; }));
    ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.find("⠙ formatting") != std::string::npos; }));
    line.set_state(LineState::COMPLETED);
    ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.find("✔") != std::string::npos; }));
    const std::size_t settled = pty.output().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(pty.output().size(), settled) << "redrawn although nothing changed";
    display->close();
}

TEST(LiveDisplay, CoalescesBurstsOfChangesIntoFewFrames) {
    Pty pty(40, 10);
    auto display = live_display(pty, Verbosity::Normal);
    Line line = display->root().add_line("Checking");
    line.set_state(LineState::COMPLETED);
    // 2000 detail changes on a final line; fewer than 200 frames, counted by their closing
    // erase-below, show they were merged.
    const int changes = 2000;
    for (int i = 0; i < changes; ++i) {
        line.set_detail(std::to_string(i) + " files");
    }
    // Close draws the last state, so "1999 files" survives the rate limit.
    display->close();
    const std::string bytes = pty.finish();
    // Every frame ends by erasing below it.
    EXPECT_LT(count(bytes, "\x1b[J"), static_cast<std::size_t>(changes / 10));
    // The last change is never lost to the rate limit.
    EXPECT_EQ(render(bytes, 40, 10).text(), "✔ Checking — 1999 files\n");
}

TEST(LiveDisplay, HandlesFromManyThreads) {
    Pty pty(60, 40);
    auto display = live_display(pty, Verbosity::Normal);
    Line group = display->root().add_line("Tasks");
    group.set_state(LineState::STARTED);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Line handles are copied into each thread, and each thread adds its own child to the
        // shared group concurrently.
        threads.emplace_back([group, t] {
            Line mine = group.add_line("worker " + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                mine.set_state(LineState::STARTED);
                mine.set_detail(std::to_string(i));
                if (i % 5 == 0) {
                    mine.append_output("x");
                }
            }
            // Only worker 3 fails, so at Normal only its output is reported, with its last detail
            // 199 beside it.
            mine.set_state(t == 3 ? LineState::FAILED : LineState::COMPLETED);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    group.set_state(LineState::FAILED);
    display->close();
    auto screen = render(pty.finish(), 60, 40);
    EXPECT_EQ(screen.overflows, 0u);
    const std::string text = screen.text();
    // Seven completed workers and one failed one, each line present once despite the interleaved
    // updates.
    EXPECT_EQ(count(text, "✔ worker"), 7u);
    EXPECT_NE(text.find("✖ worker 3 — 199\n"), std::string::npos);
    EXPECT_NE(text.find("\n\n\n✖ worker 3 — 199\n" + std::string(40, 'x') + "\n"), std::string::npos);
}

TEST(LiveDisplay, DestructionWithoutCloseStillRestoresTheCursor) {
    Pty pty(40, 10);
    {
        auto display = live_display(pty, Verbosity::Normal);
        // The display goes out of scope while a line is still STARTED; the destructor's close
        // cancels it and shows the cursor.
        display->root().add_line("interrupted").set_state(LineState::STARTED);
    }
    const std::string bytes = pty.finish();
    auto screen = render(bytes, 40, 10);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_EQ(screen.text(), "⊘ interrupted\n");
}

// A user's Ctrl-C or kill that ends the process while the live block is up: the terminal
// gets its cursor back before the signal takes the process down as it would have. The handler is
// the entry's, with the display's restore as its hook, as the program's main() installs it.
TEST(LiveDisplay, AFatalSignalStillRestoresTheCursor) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        Pty pty(40, 10);
        // Forked so that the signal may kill the child while the parent reads the pseudo-terminal
        // and checks how the child ended.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto signals = util::SignalOwner::install(restore_terminal);
            // Exit status 3 in place of a signal makes WIFSIGNALED false, so a failed install
            // shows up as a test failure.
            if (!signals) {
                ::_exit(3);
            }
            auto display = live_display(pty, Verbosity::Normal);
            display->root().add_line("busy").set_state(LineState::STARTED);
            ::raise(signo);
            ::_exit(0);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must end by the very signal raised, not by an exit, so the handler restores
        // the cursor and then lets the signal take its usual course.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signo);
        auto screen = render(pty.finish(), 40, 10);
        EXPECT_TRUE(screen.cursor_visible);
    }
}

// Ctrl-Z in a shell with job control: the prompt the shell prints while we are stopped has its
// cursor, and after `fg` the block is drawn below what the shell printed, not over it.
TEST(LiveDisplay, CtrlZShowsTheCursorAndFgDrawsBelowTheShell) {
    // Ctrl-Z in a forked child of its own process group: the child stops with the block up, the
    // parent plays the shell, then continues it.
    Pty pty(40, 10);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A job of its own, as a shell starts one; the stop of a group without a parent in the
        // session would be discarded.
        ::setpgid(0, 0);
        // Both hooks are installed here: restore_terminal for the stop and resume_terminal for the
        // continue.
        const auto signals = util::SignalOwner::install(restore_terminal, resume_terminal);
        if (!signals) {
            ::_exit(3);
        }
        auto display = live_display(pty, Verbosity::Normal);
        const Line busy = display->root().add_line("busy");
        busy.set_state(LineState::STARTED);
        ::raise(SIGTSTP);
        // Runs only after SIGCONT, and completes and closes the display as a normal run would.
        busy.set_state(LineState::COMPLETED);
        display->close();
        ::_exit(0);
    }
    int status = 0;
    // WUNTRACED reports the stop instead of waiting for the child to exit.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    // The child wrote before it stopped, but the reader may not have collected it yet.
    EXPECT_TRUE(pty.wait_for([](const std::string& out) { return render(out, 40, 10).cursor_visible; }));
    // Written straight to the slave side, as a shell would print while the job is stopped, so the
    // resumed frame has to be drawn below this text.
    const std::string shell = "^Z\r\n[1]+  Stopped\r\n$ fg\r\n";
    ASSERT_EQ(::write(pty.slave_fd(), shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto screen = render(pty.finish(), 40, 10);
    EXPECT_TRUE(screen.cursor_visible);
    // After fg, the final tree sits below the shell's lines instead of over them.
    EXPECT_TRUE(screen.text().ends_with("^Z\n[1]+  Stopped\n$ fg\n✔ busy\n")) << screen.text();
}

// Both displays are plain and write nothing while no line changes, so the pseudo-terminal receives
// not even a cursor sequence.
TEST(LiveDisplay, QuietOrDumbTerminalsPrintInstead) {
    Pty pty(40, 10);
    {
        DisplayOptions options;
        options.fd = pty.slave_fd();
        options.is_terminal = true;
        options.getenv = env_of({{"TERM", "dumb"}});
        EXPECT_EQ(Display::create(Verbosity::Normal, options)->mode(), DisplayMode::Plain);
        options.getenv = env_of({{"TERM", "xterm"}});
        // Quiet gives plain mode even on a capable terminal.
        EXPECT_EQ(Display::create(Verbosity::Quiet, options)->mode(), DisplayMode::Plain);
    }
    // Neither touched the cursor.
    EXPECT_EQ(pty.finish(), "");
}

}  // namespace
}  // namespace report
