/*
 * Tests the plain display mode, which prints one line per state change, by running a tree of Lines
 * through state, detail and output changes and comparing the exact text written to an in-memory
 * file. Each test points DisplayOptions at a capture's descriptor with a fake environment, creates
 * a Display, adds Lines under its root and changes them. It then closes the display, which cancels
 * lines that never finished, and reads the captured text. The scenario helpers share one five-line
 * Tree, so a single table of verbosity, terminal and environment cases can replay the same runs.
 */
#include "report/display.hpp"

#include "util/unique_fd.hpp"

#include "support/fake_env.hpp"
#include "support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <functional>

namespace report {
namespace {

using test_support::env_of;

// Everything the display writes, kept in an in-memory file.
using Capture = test_support::MemoryStream;

// Sends output to the capture's descriptor and tells the display whether to treat it as a
// terminal; environment lookups go through env_of(env), so each case sets TERM and LANG itself.
DisplayOptions options(const Capture& capture, bool terminal,
                       std::map<std::string, std::string> env) {
    DisplayOptions o;
    o.fd = capture.fd();
    o.is_terminal = terminal;
    o.getenv = env_of(std::move(env));
    return o;
}

// The lines a run with one configuration file, one pattern and two commands creates.
struct Tree {
    // The Line values are kept and used after make_tree returns, and changing them changes what
    // the display prints.
    Line run, config, pattern, lint, format;
};

// The printed path joins ancestors with " > " but leaves out the top-level run line, e.g.
// ".frondelle.yml > *.js > eslint --fix"; the pattern's detail follows its message after " - ".
Tree make_tree(Display& display) {
    Line run = display.root().add_line("Running tasks for 2 files");
    Line config = run.add_line(".frondelle.yml");
    Line pattern = config.add_line("*.js");
    pattern.set_detail("2 files");
    Line lint = pattern.add_line("eslint --fix");
    Line format = pattern.add_line("prettier --write");
    return {run, config, pattern, lint, format};
}

// Parents start top-down, so each STARTED line is printed before any of its children's.
void start(const Tree& t) {
    t.run.set_state(LineState::STARTED);
    t.config.set_state(LineState::STARTED);
    t.pattern.set_state(LineState::STARTED);
}

// Innermost first, so the transcript closes pattern, then config, then run, the reverse of how
// start() opened them.
void finish_parents(const Tree& t, LineState state) {
    t.pattern.set_state(state);
    t.config.set_state(state);
    t.run.set_state(state);
}

// Both commands succeed; the linter talks.
void succeed(const Tree& t) {
    start(t);
    t.lint.set_state(LineState::STARTED);
    // At Normal verbosity this output is dropped once the line completes; only Verbose prints it,
    // below the COMPLETED line and followed by a blank line.
    t.lint.append_output("checked 2 files\n");
    t.lint.set_state(LineState::COMPLETED);
    t.format.set_state(LineState::STARTED);
    t.format.set_state(LineState::COMPLETED);
    finish_parents(t, LineState::COMPLETED);
}

// The linter fails with output lacking a final newline; the formatter never starts and is left
// for close() to cancel.
void fail(const Tree& t) {
    start(t);
    t.lint.set_state(LineState::STARTED);
    // The expected transcripts show a newline added after "exit status 1" before the blank
    // separator line.
    t.lint.append_output("a.js: bad\nexit status 1");
    t.lint.set_state(LineState::FAILED);
    // format is still PENDING here, so close() prints it as CANCELLED after the run line.
    finish_parents(t, LineState::FAILED);
}

// The linter warns; the formatter succeeds quietly.
void warn(const Tree& t) {
    start(t);
    t.lint.set_state(LineState::STARTED);
    t.lint.append_output("a.js: style\n");
    // WARN output is of interest even at Normal verbosity, so it is printed under the WARN line.
    t.lint.set_state(LineState::WARN);
    t.format.set_state(LineState::STARTED);
    t.format.set_state(LineState::COMPLETED);
    // No line fails, so Quiet prints nothing at all for this scenario.
    finish_parents(t, LineState::WARN);
}

// Shared by the "success, normal" and dumb-terminal cases; the linter's "checked 2 files" is
// missing because Normal drops the output of completed lines.
const char* const success_normal =
    "[STARTED] Running tasks for 2 files\n"
    "[STARTED] .frondelle.yml\n"
    "[STARTED] .frondelle.yml > *.js - 2 files\n"
    "[STARTED] .frondelle.yml > *.js > eslint --fix\n"
    "[COMPLETED] .frondelle.yml > *.js > eslint --fix\n"
    "[STARTED] .frondelle.yml > *.js > prettier --write\n"
    "[COMPLETED] .frondelle.yml > *.js > prettier --write\n"
    "[COMPLETED] .frondelle.yml > *.js - 2 files\n"
    "[COMPLETED] .frondelle.yml\n"
    "[COMPLETED] Running tasks for 2 files\n";

TEST(PlainDisplay, TranscriptsOfWholeRuns) {
    struct Case {
        const char* name;
        Verbosity verbosity;
        bool terminal;
        std::map<std::string, std::string> env;
        std::function<void(const Tree&)> scenario;
        std::string expected;
    };
    // In the quiet failure cases, pattern, config and run each have a FAILED child and are
    // skipped, leaving only eslint. The CANCELLED formatter is dropped too. On an xterm the same
    // line uses ✖ in red and ❯ separators.
    const Case cases[] = {
        {"success, normal", Verbosity::Normal, false, {}, succeed, success_normal},
        {"dumb terminal prints like a file", Verbosity::Normal, true, {{"TERM", "dumb"}}, succeed,
         success_normal},
        {"success, verbose: output below its final line", Verbosity::Verbose, false, {}, succeed,
         "[STARTED] Running tasks for 2 files\n"
         "[STARTED] .frondelle.yml\n"
         "[STARTED] .frondelle.yml > *.js - 2 files\n"
         "[STARTED] .frondelle.yml > *.js > eslint --fix\n"
         "[COMPLETED] .frondelle.yml > *.js > eslint --fix\n"
         "checked 2 files\n"
         "\n"
         "[STARTED] .frondelle.yml > *.js > prettier --write\n"
         "[COMPLETED] .frondelle.yml > *.js > prettier --write\n"
         "[COMPLETED] .frondelle.yml > *.js - 2 files\n"
         "[COMPLETED] .frondelle.yml\n"
         "[COMPLETED] Running tasks for 2 files\n"},
        {"success, quiet: nothing at all", Verbosity::Quiet, false, {}, succeed, ""},
        {"success, quiet on a terminal: nothing at all", Verbosity::Quiet, true,
         {{"TERM", "xterm-256color"}}, succeed, ""},
        {"failure, normal, Unicode locale", Verbosity::Normal, false, {{"LANG", "C.UTF-8"}}, fail,
         "[STARTED] Running tasks for 2 files\n"
         "[STARTED] .frondelle.yml\n"
         "[STARTED] .frondelle.yml > *.js — 2 files\n"
         "[STARTED] .frondelle.yml > *.js > eslint --fix\n"
         "[FAILED] .frondelle.yml > *.js > eslint --fix\n"
         "a.js: bad\n"
         "exit status 1\n"
         "\n"
         "[FAILED] .frondelle.yml > *.js — 2 files\n"
         "[FAILED] .frondelle.yml\n"
         "[FAILED] Running tasks for 2 files\n"
         "[CANCELLED] .frondelle.yml > *.js > prettier --write\n"},
        {"failure, quiet: the deepest failure only", Verbosity::Quiet, false, {}, fail,
         "[FAILED] .frondelle.yml > *.js > eslint --fix\n"
         "a.js: bad\n"
         "exit status 1\n"
         "\n"},
        {"failure, quiet on a terminal: symbol, pointer path, colours", Verbosity::Quiet, true,
         {{"TERM", "xterm-256color"}}, fail,
         "\x1b[31m✖\x1b[0m .frondelle.yml ❯ *.js ❯ eslint --fix\n"
         "a.js: bad\n"
         "exit status 1\n"
         "\n"},
        {"warning, normal: warned output shown", Verbosity::Normal, false, {}, warn,
         "[STARTED] Running tasks for 2 files\n"
         "[STARTED] .frondelle.yml\n"
         "[STARTED] .frondelle.yml > *.js - 2 files\n"
         "[STARTED] .frondelle.yml > *.js > eslint --fix\n"
         "[WARN] .frondelle.yml > *.js > eslint --fix\n"
         "a.js: style\n"
         "\n"
         "[STARTED] .frondelle.yml > *.js > prettier --write\n"
         "[COMPLETED] .frondelle.yml > *.js > prettier --write\n"
         "[WARN] .frondelle.yml > *.js - 2 files\n"
         "[WARN] .frondelle.yml\n"
         "[WARN] Running tasks for 2 files\n"},
        {"warning, quiet: nothing", Verbosity::Quiet, false, {}, warn, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        auto display = Display::create(
            c.verbosity, options(capture, c.terminal, c.env));
        // Every case must pick Plain, including the terminal ones whose TERM is dumb or whose
        // verbosity is Quiet.
        EXPECT_EQ(display->mode(), DisplayMode::Plain);
        c.scenario(make_tree(*display));
        // Must come before the comparison: the fail scenario's CANCELLED line is only written at
        // close.
        display->close();
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(PlainDisplay, RepeatsAFinishedLineForLateOutputAndOnlyPrintsStateChanges) {
    Capture capture;
    auto display = Display::create(Verbosity::Normal,
                                   options(capture, false, {}));
    Line step = display->root().add_line("Restoring working tree");
    step.set_state(LineState::STARTED);
    // A repeated state is not a change, so nothing is printed.
    step.set_state(LineState::STARTED);  // same state: nothing
    // The new detail is printed only with the next state line, as " - from stash".
    step.set_detail("from stash");       // text alone prints nothing
    step.set_state(LineState::FAILED);   // no output yet: just the line
    // Bytes go out exactly as given: no decoding, no stripping of escapes.
    const std::string raw = "\x1b[1merror\x1b[0m \xff\xfe\n";
    // Output arriving after the line has FAILED prints the line again, then the bytes, then a
    // blank line.
    step.append_output(raw);
    step.append_output("");  // empty output never makes a block
    display->close();
    EXPECT_EQ(capture.text(),
              "[STARTED] Restoring working tree\n"
              "[FAILED] Restoring working tree - from stash\n"
              "[FAILED] Restoring working tree - from stash\n" +
                  raw + "\n");
}

TEST(PlainDisplay, DropsOutputThatIsNotOfInterest) {
    Capture capture;
    auto display = Display::create(Verbosity::Normal,
                                   options(capture, false, {}));
    Line done = display->root().add_line("ok");
    // Appended while the line is not yet final; once it is COMPLETED the output is discarded.
    done.append_output("noise\n");
    done.set_state(LineState::COMPLETED);
    // Setting a failure later must not bring back output that was already dropped.
    done.set_state(LineState::FAILED);
    Line cancelled = display->root().add_line("cancelled");
    // CANCELLED is not a state whose output is of interest, so "partial" never appears.
    cancelled.append_output("partial\n");
    display->close();
    EXPECT_EQ(cancelled.state(), LineState::CANCELLED);
    EXPECT_EQ(capture.text(), "[COMPLETED] ok\n[FAILED] ok\n[CANCELLED] cancelled\n");
}

// Quiet reports a failure only at its deepest FAILED line. command and pattern each have a FAILED
// child, run and config never fail, and first completed, so its output is dropped.
TEST(PlainDisplay, QuietShowsOnlyTheFailedChunkOfASplitCommand) {
    Capture capture;
    auto display = Display::create(Verbosity::Quiet,
                                   options(capture, false, {}));
    Line run = display->root().add_line("Running tasks for 300 files");
    Line config = run.add_line("sub/.frondelle.yml");
    Line pattern = config.add_line("*");
    Line command = pattern.add_line("check");
    Line first = command.add_line("chunk 1");
    Line second = command.add_line("chunk 2");
    for (const Line& l : {run, config, pattern, command, first, second}) {
        l.set_state(LineState::STARTED);
    }
    first.append_output("fine\n");
    first.set_state(LineState::COMPLETED);
    second.append_output("broken\n");
    second.set_state(LineState::FAILED);
    command.set_state(LineState::FAILED);
    pattern.set_state(LineState::FAILED);
    display->close();
    // The path goes down through the command to the chunk; the top-level run line is left out as
    // usual.
    EXPECT_EQ(capture.text(), "[FAILED] sub/.frondelle.yml > * > check > chunk 2\nbroken\n\n");
}

// Escapes and carriage returns cannot reach the terminal; a line feed in a message (a two-line
// error) is printed as such, since printed lines are never redrawn.
TEST(PlainDisplay, NeutralisesControlCharactersButKeepsLineBreaks) {
    Capture capture;
    auto display = Display::create(Verbosity::Normal,
                                   options(capture, false, {}));
    // The ESC byte becomes a space, but the rest of the sequence and the embedded line feed are
    // kept.
    Line line = display->root().add_line("sh -c 'a\nb'\x1b[2J");
    // The carriage return becomes a space: "x\ry" prints as "x y".
    line.set_detail("x\ry");
    line.set_state(LineState::COMPLETED);
    EXPECT_EQ(capture.text(), "[COMPLETED] sh -c 'a\nb' [2J - x y\n");
}

TEST(PlainDisplay, ClosesOnceAndDrawsNothingAfterwards) {
    Capture capture;
    auto display = Display::create(Verbosity::Normal,
                                   options(capture, false, {}));
    Line line = display->root().add_line("step");
    display->close();
    // A second close writes nothing more.
    display->close();
    // After close, state changes and output are ignored; the line stays as the first close
    // cancelled it.
    line.set_state(LineState::FAILED);
    line.append_output("late\n");
    EXPECT_EQ(capture.text(), "[CANCELLED] step\n");
}

// The table ends a log, and only a log: a quiet run prints none, on a terminal or not.
TEST(PlainDisplay, PrintsTheSummaryTableOnlyInALog) {
    // The row's fields by position: config, pattern, 2 files, 1 changed, no time (shown as "-")
    // and the result.
    const std::vector<SummaryRow> rows{{".frondelle.yml", "*.js", 2, 1, std::nullopt, LineState::COMPLETED}};
    struct Case {
        Verbosity verbosity;
        bool terminal;
        bool printed;
    };
    for (const Case c : {Case{Verbosity::Normal, false, true}, Case{Verbosity::Verbose, false, true},
                         Case{Verbosity::Quiet, false, false}, Case{Verbosity::Quiet, true, false}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.verbosity) << " " << c.terminal);
        Capture capture;
        auto display = Display::create(c.verbosity, options(capture, c.terminal, {{"TERM", "xterm-256color"}}));
        display->print_summary(rows);
        // The table must be written by print_summary itself, before close; the prefix check below
        // depends on this.
        const std::size_t before_close = capture.text().size();
        display->close();
        const std::string text = capture.text();
        // Quiet suppresses the table whether or not the output is a terminal.
        EXPECT_EQ(text.find("Pattern ") != std::string::npos, c.printed) << text;
        if (c.printed) {
            EXPECT_EQ(text.substr(0, before_close),
                      "\nPattern                Files  Changed    Time  Result\n"
                      ".frondelle.yml > *.js      2        1       -  COMPLETED\n");
        }
    }
}

}  // namespace
}  // namespace report
