/*
 * Checks the text a display is built from, using line trees put together by hand and no terminal.
 * `RunLines` builds a fixed tree and `set()` gives it states. Each test then passes the tree to
 * the `LineTree` helpers or to a `Renderer` and compares the exact strings or index lists. Tables
 * of cases run under `SCOPED_TRACE`, so a failed expectation names its case.
 */
#include "report/renderer.hpp"

#include "report/line_tree.hpp"
#include "report/style.hpp"
#include "report/text_width.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace report {
namespace {

using Rows = std::vector<std::string>;

// A run's lines: one configuration, one pattern with two commands, and a second pattern.
struct RunLines {
    // Members are initialised in declaration order, so `tree` must stay first: every index below
    // is taken from it. `add` appends after the root at 0, giving run 1, config 2, js 3, lint 4,
    // format 5 and md 6.
    LineTree tree;
    std::size_t run = tree.add(LineTree::root, "Running tasks for 3 files");
    std::size_t config = tree.add(run, ".frondelle.yml");
    std::size_t js = tree.add(config, "*.js");
    std::size_t lint = tree.add(js, "eslint --fix");
    std::size_t format = tree.add(js, "prettier --write");
    std::size_t md = tree.add(config, "*.md");

    // Sets only the listed lines; nothing passes to parents, so each test states the parent states
    // it relies on.
    void set(std::initializer_list<std::size_t> lines, LineState state) {
        for (auto i : lines) {
            tree[i].state = state;
        }
    }
};

// Unicode glyphs, labelled plain lines and no colour unless a test asks for them.
Renderer renderer(Verbosity verbosity, PlainLines plain = PlainLines::Labels, bool styled = false) {
    return Renderer(verbosity, unicode_glyphs(), styled, plain);
}

TEST(LineTree, VisibleLinesFollowVerbosityAndWhatIsAttached) {
    RunLines r;
    r.set({r.run, r.config, r.md}, LineState::STARTED);
    r.set({r.js, r.lint, r.format}, LineState::COMPLETED);
    const std::size_t all = r.tree.size();
    struct Case {
        const char* name;
        Verbosity verbosity;
        std::size_t attached;
        std::vector<std::size_t> expected;
    };
    // In the first case js and both its commands are COMPLETED, so the subtree shows as js alone.
    // md is still STARTED and stays. Passing `r.lint` (4) or `r.md` (6) as `attached` keeps only
    // the lines with lower indices.
    const Case cases[] = {
        {"a finished, successful subtree collapses", Verbosity::Normal, all, {r.run, r.config, r.js, r.md}},
        {"verbose keeps it expanded", Verbosity::Verbose, all, {r.run, r.config, r.js, r.lint, r.format, r.md}},
        {"lines not yet attached are left out", Verbosity::Verbose, r.lint, {r.run, r.config, r.js}},
        {"also at the end", Verbosity::Normal, r.md, {r.run, r.config, r.js}},
        {"nothing attached, nothing shown", Verbosity::Normal, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visible_lines(r.tree, c.attached, c.verbosity), c.expected);
    }
}

TEST(LineTree, QuietShowsOnlyTheDeepestFailure) {
    RunLines r;
    // Every ancestor of lint has failed too, yet quiet shows lint alone. format (COMPLETED) and md
    // (WARN) are left out as well, because they are not failures.
    r.set({r.run, r.config, r.js, r.lint}, LineState::FAILED);
    r.set({r.format}, LineState::COMPLETED);
    r.set({r.md}, LineState::WARN);
    for (auto i : {r.run, r.config, r.js, r.format, r.md}) {
        EXPECT_TRUE(suppressed(r.tree, i, Verbosity::Quiet)) << r.tree[i].message;
    }
    EXPECT_FALSE(suppressed(r.tree, r.lint, Verbosity::Quiet));
    for (auto i : {r.run, r.format, r.md}) {
        EXPECT_FALSE(suppressed(r.tree, i, Verbosity::Normal)) << r.tree[i].message;
    }
}

TEST(Renderer, PlainLinesWithLabelsOrSymbols) {
    RunLines r;
    r.set({r.lint}, LineState::FAILED);
    r.set({r.run, r.js}, LineState::STARTED);
    r.tree[r.js].detail = "2 files";
    r.tree[r.md].message = "*.md\nsecond line";  // printed lines keep their line breaks
    r.tree[r.md].state = LineState::WARN;
    struct Case {
        const char* name;
        PlainLines plain;
        bool styled;
        std::size_t line;
        std::string expected;
    };
    // The path leaves out depth 1, so lint starts at the configuration and the run line stands
    // alone. js is a STARTED parent, so in symbols mode it gets the pointer glyph, yellow when
    // styled.
    const Case cases[] = {
        {"labels: the path below the run's steps", PlainLines::Labels, false, r.lint,
         "[FAILED] .frondelle.yml > *.js > eslint --fix\n"},
        {"labels: the top level stands alone", PlainLines::Labels, false, r.run,
         "[STARTED] Running tasks for 3 files\n"},
        {"labels: a detail after a dash", PlainLines::Labels, false, r.js,
         "[STARTED] .frondelle.yml > *.js — 2 files\n"},
        {"labels: a line feed stays", PlainLines::Labels, false, r.md, "[WARN] .frondelle.yml > *.md\nsecond line\n"},
        {"symbols: pointer path", PlainLines::Symbols, false, r.lint, "✖ .frondelle.yml ❯ *.js ❯ eslint --fix\n"},
        {"symbols, styled: coloured glyph, dimmed detail", PlainLines::Symbols, true, r.js,
         "\x1b[33m❯\x1b[0m .frondelle.yml ❯ *.js \x1b[2m— 2 files\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderer(Verbosity::Normal, c.plain, c.styled).plain_line(r.tree, c.line), c.expected);
    }
}

TEST(Renderer, PlainOutputEndsInAnEmptyLineAndRepeatsItsLineWhenAsked) {
    RunLines r;
    r.tree[r.lint].state = LineState::FAILED;
    r.tree[r.lint].output = "a.js: bad\nexit status 1";
    const Renderer plain = renderer(Verbosity::Normal);
    // Without a final line feed the output gets two, one to end it and one for the empty line.
    // "late\n" below gets only the empty line.
    EXPECT_EQ(plain.plain_output(r.tree, r.lint, OutputTitle::None), "a.js: bad\nexit status 1\n\n");
    r.tree[r.lint].output = "late\n";
    EXPECT_EQ(plain.plain_output(r.tree, r.lint, OutputTitle::RepeatLine),
              "[FAILED] .frondelle.yml > *.js > eslint --fix\nlate\n\n");
}

TEST(Renderer, LiveLinesIndentByDepthAndSpinWhileRunning) {
    RunLines r;
    r.set({r.run, r.config, r.js, r.lint}, LineState::STARTED);
    r.tree[r.format].state = LineState::FAILED;
    r.tree[r.md].message = "*.md\ttab\x1b[2J";  // live rows are single rows without commands
    const Renderer live(Verbosity::Normal, fallback_glyphs(), false, PlainLines::Labels);
    // Indentation is two spaces per level below the first: run (depth 1) gets none and format
    // (depth 4) gets six. md is still PENDING, so it shows the pending glyph. In its message the
    // tab and the escape byte each become a space.
    EXPECT_EQ(live.live_line(r.tree, r.run), "> Running tasks for 3 files");
    EXPECT_EQ(live.live_line(r.tree, r.format), "      × prettier --write");
    EXPECT_EQ(live.live_line(r.tree, r.md), "    ■ *.md tab [2J");
    // The fallback spinner's last frame marks a finished run and is not part of the cycle.
    const char* const frames[] = {"-", "\\", "|", "-", "\\"};
    // Ticks 0 to 4 give frames 0,1,2,0,1: the cycle is the spinner length minus one, here 3, so
    // tick 3 wraps to the first frame.
    for (std::size_t tick = 0; tick < std::size(frames); ++tick) {
        SCOPED_TRACE(tick);
        r.tree[r.lint].spinner_tick = tick;
        EXPECT_EQ(live.live_line(r.tree, r.lint), std::string("      ") + frames[tick] + " eslint --fix");
    }
    // Styled: the failed leaf's message is red as well as its glyph.
    const Renderer styled(Verbosity::Normal, unicode_glyphs(), true, PlainLines::Labels);
    EXPECT_EQ(styled.live_line(r.tree, r.format), "      \x1b[31m✖\x1b[0m \x1b[31mprettier --write\x1b[0m");
}

TEST(Renderer, FramesTallerThanTheScreenCountWhatTheyLeaveOut) {
    LineTree tree;
    const std::size_t group = tree.add(LineTree::root, "Group");
    tree[group].state = LineState::STARTED;
    for (int i = 0; i < 12; ++i) {
        tree[tree.add(group, "task " + std::to_string(i))].state = LineState::COMPLETED;
    }
    // 13 visible lines; the row below the block, where the cursor waits, must fit as well.
    struct Case {
        std::optional<unsigned> screen_rows;
        std::size_t rows;
        std::string last;
    };
    // The limit is screen_rows - 1. At 13 rows it is 12, so 11 lines are kept and 13 - 11 = 2 are
    // counted on the last row. At 6 rows the limit is 5: 4 lines are kept and 9 counted. With 2
    // rows or 1 the limit is 1, so only the count row remains.
    const Case cases[] = {
        {std::nullopt, 13, "  ✔ task 11"},  // the last frame is never capped
        {14, 13, "  ✔ task 11"},            // fits exactly
        {13, 12, "… 2 more lines"},
        {6, 5, "… 9 more lines"},
        {2, 1, "… 13 more lines"},
        {1, 1, "… 13 more lines"},
    };
    const Renderer live = renderer(Verbosity::Verbose);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen_rows.value_or(0));
        const Rows rows = live.frame(tree, tree.size(), 40, c.screen_rows);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.back(), c.last);
        // With a single row that row is the count, so only taller frames still begin with the
        // group.
        if (c.rows > 1) {
            EXPECT_EQ(rows.front(), "❯ Group");
        }
    }
}

TEST(Renderer, FrameRowsLeaveTheLastColumnFree) {
    LineTree tree;
    const std::size_t line = tree.add(LineTree::root, "日本語 command");
    tree[line].state = LineState::COMPLETED;
    tree[line].detail = "detail";
    struct Case {
        unsigned columns;
        std::string row;
    };
    // The width is max(columns, 2) - 1. At 10 columns that is 9, which fits "✔ 日本語 " (1 + 1 + 6 +
    // 1). At 8 columns the limit is 7: the third character would reach 8, so it is dropped whole.
    // At 0 or 2 columns one column is left, which holds only the glyph.
    const Case cases[] = {
        {40, "✔ 日本語 command — detail"},
        {10, "✔ 日本語 "},
        {9, "✔ 日本語"},
        {8, "✔ 日本"},  // a wide character is never split
        {2, "✔"},
        {0, "✔"},  // at least one column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const Rows rows = renderer(Verbosity::Normal).frame(tree, tree.size(), c.columns, std::nullopt);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.row);
        EXPECT_LE(display_width(rows[0]), std::max(c.columns, 2u) - 1);
    }
}

TEST(Renderer, ReportShowsOutputOfInterestInTreeOrder) {
    RunLines r;
    r.set({r.run, r.config}, LineState::FAILED);
    r.tree[r.js].state = LineState::WARN;
    r.tree[r.lint].state = LineState::WARN;
    r.tree[r.lint].output = "a.js: style";  // gets its final line feed
    r.tree[r.format].state = LineState::COMPLETED;
    r.tree[r.format].output = "formatted 2 files\n";
    r.tree[r.md].state = LineState::FAILED;
    r.tree[r.md].output = "README.md: bad\n";
    // At normal verbosity, format's output is left out because COMPLETED is not of interest there.
    // Verbose includes it. The first title is set off by its own empty line, which makes the
    // report start with two line feeds.
    EXPECT_EQ(renderer(Verbosity::Normal).report(r.tree),
              "\n"
              "\n⚠ .frondelle.yml ❯ *.js ❯ eslint --fix\n"
              "a.js: style\n"
              "\n✖ .frondelle.yml ❯ *.md\n"
              "README.md: bad\n");
    EXPECT_EQ(renderer(Verbosity::Verbose).report(r.tree),
              "\n"
              "\n⚠ .frondelle.yml ❯ *.js ❯ eslint --fix\n"
              "a.js: style\n"
              "\n✔ .frondelle.yml ❯ *.js ❯ prettier --write\n"
              "formatted 2 files\n"
              "\n✖ .frondelle.yml ❯ *.md\n"
              "README.md: bad\n");
    r.tree[r.lint].output.clear();
    r.tree[r.md].output.clear();
    // With those two outputs cleared, the only line left with output is format. That output is not
    // of interest at normal verbosity, so the report is empty and has no leading empty line
    // either.
    EXPECT_EQ(renderer(Verbosity::Normal).report(r.tree), "");
}

// The log's closing table: columns aligned to their widest cell (wide characters counted by
// the columns they take), times in a column of constant width, "-" where there is nothing to
// say, and names made safe to print.
TEST(Renderer, SummaryTableAlignsItsColumns) {
    using namespace std::chrono_literals;
    const std::vector<SummaryRow> rows{
        {".frondelle.yml", "*.js", 120, 7, 1234ms, LineState::COMPLETED},
        {".frondelle.yml", "文档/*.md", 3, 0, 5ms, LineState::FAILED},
        {"docs/.frondelle.yml", "*\x1b[2J", 1, std::nullopt, std::nullopt, LineState::CANCELLED},
    };
    EXPECT_EQ(renderer(Verbosity::Normal).summary(rows),
              "\n"
              "Pattern                      Files  Changed    Time  Result\n"
              ".frondelle.yml > *.js          120        7    1.2s  COMPLETED\n"
              ".frondelle.yml > 文档/*.md       3        0     5ms  FAILED\n"
              "docs/.frondelle.yml > * [2J      1        -       -  CANCELLED\n");
    // With no rows there is no table, and no leading empty line either.
    EXPECT_EQ(renderer(Verbosity::Normal).summary({}), "");
}

}  // namespace
}  // namespace report
