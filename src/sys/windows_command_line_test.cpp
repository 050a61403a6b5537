/*
 * Checks the text rules on any system: single arguments against the C runtime's quoting, whole
 * program lines, batch-file detection by extension, and cmd.exe escaping of batch arguments with
 * the exact reason given for each refused input. Each table runs case by case under SCOPED_TRACE
 * or with the name streamed, so a failure shows which input broke.
 */
#include "sys/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sys {
namespace {

// Each argument alone, as the C runtime must split it back (its documented examples, read in
// reverse): quotes only where needed, backslashes doubled only before a quote.
TEST(WindowsCommandLine, QuotesArgumentsForTheCRuntime) {
    const struct {
        std::string argument;
        std::string quoted;
    } cases[] = {
        {"abc", "abc"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\b c", "\"a\\b c\""},
        {"a b\\", "\"a b\\\\\""},
        {"a\\", "a\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"caf\xc3\xa9 au lait", "\"caf\xc3\xa9 au lait\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string line;
        append_windows_argument(line, c.argument);
        EXPECT_EQ(line, c.quoted);
    }
    const std::vector<std::string> arguments{"one", "two words", ""};
    EXPECT_EQ(windows_command_line("C:\\Program Files\\tool.exe", arguments).value(),
              "\"C:\\Program Files\\tool.exe\" one \"two words\" \"\"");
    EXPECT_FALSE(windows_command_line("a\"b.exe", arguments));
}

TEST(WindowsCommandLine, RecognisesBatchFilesInAnyCase) {
    for (const char* name : {"x.bat", "C:\\dir\\X.BAT", "lint.Cmd", "a.b.cmd"}) {
        EXPECT_TRUE(is_batch_file(name)) << name;
    }
    // dir.bat\tool fails because the last separator comes after the dot, bat has no dot at all,
    // and x.batch has five letters after its dot.
    for (const char* name : {"x.exe", "bat", "dir.bat\\tool", "dir.cmd/tool", "x.bat.exe", "x.batch"}) {
        EXPECT_FALSE(is_batch_file(name)) << name;
    }
}

// What cmd.exe would take as syntax (& ^ | < > ( ) ") is quoted; what it would expand (%name%),
// or cut the command at, cannot be made safe and is refused.
TEST(WindowsCommandLine, EscapesBatchArgumentsForCmd) {
    const std::vector<std::string> arguments{"a&b", "x\"y", "^", "plain", "", "dir\\", "a|b>c", "!v!"};
    EXPECT_EQ(batch_command_line("C:\\x y\\t.bat", arguments).value(),
              "\"\"C:\\x y\\t.bat\" \"a&b\" \"x\"\"y\" \"^\" plain \"\" \"dir\\\\\" \"a|b>c\" \"!v!\"\"");
    // The script's own name goes through the same checks, so a % in its path is refused before any
    // argument is read.
    EXPECT_EQ(batch_command_line("C:\\100%\\t.cmd", {}).error(),
              "a % cannot be passed to a batch file: cmd.exe would expand it");
    const struct {
        std::string argument;
        std::string reason;
    } refused[] = {
        {"two\nlines", "a line break or NUL cannot be passed to a batch file"},
        {"cr\rhere", "a line break or NUL cannot be passed to a batch file"},
        {std::string("nul\0byte", 8), "a line break or NUL cannot be passed to a batch file"},
        {"a\\\"b", "a double quote after a backslash cannot be passed to a batch file unchanged"},
        {"100%", "a % cannot be passed to a batch file: cmd.exe would expand it"},
        {"%PATH%", "a % cannot be passed to a batch file: cmd.exe would expand it"},
    };
    for (const auto& bad : refused) {
        // A valid first argument shows that a refusal in a later one fails the whole line.
        const std::vector<std::string> one{"fine", bad.argument};
        const auto line = batch_command_line("t.bat", one);
        ASSERT_FALSE(line) << *line;
        EXPECT_EQ(line.error(), bad.reason);
    }
}

}  // namespace
}  // namespace sys
