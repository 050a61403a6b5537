/*
 * Table-driven tests give styles_enabled and unicode_supported a fixed environment built by
 * env_of, so the outcome never depends on the variables of the machine running the tests. paint is
 * checked directly against its exact escape output. Each table row names the rule it exercises,
 * and SCOPED_TRACE puts that name on any failure.
 */
#include "report/style.hpp"

#include "support/fake_env.hpp"

#include <gtest/gtest.h>

namespace report {
namespace {

using test_support::env_of;

TEST(Style, DecidesColoursFromTerminalAndEnvironment) {
    struct Case {
        const char* name;
        bool terminal;
        std::map<std::string, std::string> env;
        bool expected;
    };
    // The rows follow the precedence: NO_COLOR beats CLICOLOR_FORCE even into a pipe, a forcing
    // value such as "yes" beats CLICOLOR=0, "0" in CLICOLOR_FORCE forces nothing, and only a
    // terminal whose TERM is not "dumb" gets colours by default.
    const Case cases[] = {
        {"terminal", true, {{"TERM", "xterm"}}, true},
        {"terminal without TERM", true, {}, true},
        {"dumb terminal", true, {{"TERM", "dumb"}}, false},
        {"pipe", false, {{"TERM", "xterm"}}, false},
        {"NO_COLOR wins over a terminal", true, {{"NO_COLOR", "1"}}, false},
        {"NO_COLOR wins over CLICOLOR_FORCE", false, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
        {"empty NO_COLOR is ignored", true, {{"NO_COLOR", ""}}, true},
        {"CLICOLOR_FORCE into a pipe", false, {{"CLICOLOR_FORCE", "1"}}, true},
        {"CLICOLOR_FORCE beats CLICOLOR=0", false, {{"CLICOLOR_FORCE", "yes"}, {"CLICOLOR", "0"}}, true},
        {"CLICOLOR_FORCE=0 forces nothing", false, {{"CLICOLOR_FORCE", "0"}}, false},
        {"CLICOLOR=0 on a terminal", true, {{"CLICOLOR", "0"}}, false},
        {"CLICOLOR=1 does not force", false, {{"CLICOLOR", "1"}}, false},
    };
    for (const auto& c : cases) {
        // Without the trace, a failing EXPECT_EQ inside the loop would not say which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(styles_enabled(c.terminal, env_of(c.env)), c.expected);
    }
}

TEST(Style, ProbesForUnicodeTerminals) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool expected;
    };
    // "plain xterm" and "VSCode" fail because the comparisons are exact. The LC_ALL and LC_CTYPE
    // rows show that the first non-empty locale variable decides, even when a later one names
    // UTF-8. "empty LC_ALL is skipped" shows that an empty value does not stop the scan.
    const Case cases[] = {
        {"nothing set", {}, false},
        {"WT_SESSION set", {{"WT_SESSION", "x"}}, true},
        {"WT_SESSION empty", {{"WT_SESSION", ""}}, false},
        {"CI not text", {{"CI", "\xff"}}, false},
        {"CI", {{"CI", "true"}}, true},
        {"TERMINUS_SUBLIME", {{"TERMINUS_SUBLIME", "1"}}, true},
        {"Cmder", {{"ConEmuTask", "{cmd::Cmder}"}}, true},
        {"other ConEmu task", {{"ConEmuTask", "{cmd}"}}, false},
        {"vscode", {{"TERM_PROGRAM", "vscode"}}, true},
        {"vscode is case-sensitive", {{"TERM_PROGRAM", "VSCode"}}, false},
        {"xterm-256color", {{"TERM", "xterm-256color"}}, true},
        {"plain xterm", {{"TERM", "xterm"}}, false},
        {"rxvt-unicode-256color", {{"TERM", "rxvt-unicode-256color"}}, true},
        {"JetBrains", {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, true},
        {"UTF-8 LANG", {{"LANG", "en_US.UTF-8"}}, true},
        {"utf8 in any case", {{"LC_CTYPE", "de_DE.Utf8"}}, true},
        {"Latin-1 LANG", {{"LANG", "en_US.ISO-8859-1"}}, false},
        {"LC_ALL overrides a UTF-8 LANG", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, false},
        {"empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, true},
        {"LC_CTYPE overrides LANG", {{"LC_CTYPE", "POSIX"}, {"LANG", "C.UTF-8"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode_supported(env_of(c.env)), c.expected);
    }
}

TEST(Style, PaintsOnlyWhenEnabled) {
    // The reset is appended after the text whatever the style, so each painted piece ends in the
    // default rendition.
    EXPECT_EQ(paint(Style::Red, "x", true), "\x1b[31mx\x1b[0m");
    EXPECT_EQ(paint(Style::Dim, "x", true), "\x1b[2mx\x1b[0m");
    EXPECT_EQ(paint(Style::Red, "x", false), "x");
}

}  // namespace
}  // namespace report
