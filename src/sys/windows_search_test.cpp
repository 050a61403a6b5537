/*
 * Checks the Windows search rules against fixed strings. PATH splitting must drop empty entries
 * and keep a quoted ';'. Joining must round-trip through splitting and refuse a quote. Program
 * names must follow PATHEXT, its default list and its case rule.
 */
#include "sys/windows_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sys {
namespace {

using Names = std::vector<std::string>;

TEST(WindowsSearch, SplitsAndJoinsPathValues) {
    EXPECT_EQ(split_windows_path("C:\\bin;;\"D:\\a;b\";E:\\tools\\;"), (Names{"C:\\bin", "D:\\a;b", "E:\\tools\\"}));
    EXPECT_EQ(split_windows_path(""), Names{});
    const Names entries{"C:\\bin", "D:\\a;b", "E:\\with space"};
    const auto joined = join_windows_path(entries);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "C:\\bin;\"D:\\a;b\";E:\\with space");
    // Splitting the joined value gives back the same entries; the entry with a space was written
    // unquoted and still survives.
    EXPECT_EQ(split_windows_path(*joined), entries);
    const Names quote{"C:\\bin", "D:\\a\"b"};
    // An entry holding '"' makes the whole join fail, not just that entry.
    EXPECT_EQ(join_windows_path(quote), std::nullopt);
}

TEST(WindowsSearch, NamesAProgramWordStandsForUnderPathext) {
    const struct {
        const char* word;
        std::optional<std::string_view> pathext;
        Names names;
    } cases[] = {
        // npm's shell script "eslint" is not startable; its eslint.cmd is.
        {"eslint", ".COM;.EXE;.BAT;.CMD", {"eslint.COM", "eslint.EXE", "eslint.BAT", "eslint.CMD"}},
        {"tool.exe", ".exe;.cmd", {"tool.exe", "tool.exe.exe", "tool.exe.cmd"}},
        {"Tool.EXE", ".exe", {"Tool.EXE", "Tool.EXE.exe"}},
        {"run.py", ".EXE", {"run.py.EXE"}},
        {"dir.cmd\\tool", ".CMD", {"dir.cmd\\tool.CMD"}},
        {"x", std::nullopt, {"x.COM", "x.EXE", "x.BAT", "x.CMD"}},
        {"x", ";", {"x.COM", "x.EXE", "x.BAT", "x.CMD"}},
        {".cmd", ".CMD", {".cmd.CMD"}},
    };
    for (const auto& c : cases) {
        // Makes a failing case report which word it was.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(windows_program_names(c.word, c.pathext), c.names);
    }
}

}  // namespace
}  // namespace sys
