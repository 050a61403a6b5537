/*
 * Checks parse_answer against a table of hook outputs for protocols 1 and 2, and run_hook against
 * a real script and several shell one-liners. Each table row gives the output, the version,
 * whether it should parse, and the expected token, rescan flag and paths. A row that should fail
 * stops after the has_value check. The hook test writes an executable script into a temporary
 * directory and reads back its arguments and working directory as NUL-separated fields of the
 * answer.
 */
#include "git/fsmonitor.hpp"

#include "support/temp_repo.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using git::fsmonitor::parse_answer;
using namespace std::string_view_literals;

TEST(FsmonitorAnswer, ParsesOnlyWhatTheProtocolAllows) {
    struct Case {
        const char* name;
        // Built from ""sv literals, so embedded NULs stay part of the output; a plain char pointer
        // would end at the first one.
        std::string_view output;
        int version;
        bool valid;
        // Filled only for version 2 rows that parse; version 1 never sets a token, so those rows
        // expect "".
        std::string token;
        bool everything;
        std::vector<std::string_view> paths;
    };
    // Example "two final NULs": one trailing NUL is dropped as the terminator, leaving "a\0",
    // whose empty last path fails is_plain_path. Example "v2 empty output": no NUL means no token,
    // so it is rejected.
    const Case cases[] = {
        {"v2 list", "c:1:2\0a.txt\0d/b\0"sv, 2, true, "c:1:2", false, {"a.txt", "d/b"}},
        {"v2 list without a final NUL", "t\0a\0d/"sv, 2, true, "t", false, {"a", "d/"}},
        {"v2 nothing changed", "t\0"sv, 2, true, "t", false, {}},
        {"v2 full rescan", "t\0/"sv, 2, true, "t", true, {}},
        {"v2 full rescan with a final NUL", "t\0/\0"sv, 2, true, "t", true, {}},
        {"v1 list", "a\0b/c"sv, 1, true, "", false, {"a", "b/c"}},
        {"v1 nothing changed", ""sv, 1, true, "", false, {}},
        {"v1 full rescan", "/"sv, 1, true, "", true, {}},
        {"v2 no token terminator", "garbage without a terminator"sv, 2, false, "", false, {}},
        {"v2 empty output", ""sv, 2, false, "", false, {}},
        {"v2 empty token", "\0a"sv, 2, false, "", false, {}},
        {"empty path between two", "t\0a\0\0b"sv, 2, false, "", false, {}},
        {"absolute path", "t\0/etc/passwd"sv, 2, false, "", false, {}},
        {"rescan marker among paths", "t\0a\0/"sv, 2, false, "", false, {}},
        {"parent component", "t\0../x"sv, 2, false, "", false, {}},
        {"dot component", "t\0a/./b"sv, 2, false, "", false, {}},
        {"double slash", "t\0a//b"sv, 2, false, "", false, {}},
        {"two trailing slashes", "t\0a//"sv, 2, false, "", false, {}},
        {"two final NULs", "a\0\0"sv, 1, false, "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = parse_answer(c.output, c.version);
        // ASSERT_EQ returns from the whole test on the first row whose validity differs, so later
        // rows go unchecked until it is fixed.
        ASSERT_EQ(answer.has_value(), c.valid);
        if (!answer) {
            continue;
        }
        EXPECT_EQ(answer->token, c.token);
        EXPECT_EQ(answer->everything, c.everything);
        // Vectors of string_view compare the characters, not the pointers into the output.
        EXPECT_EQ(answer->paths, c.paths);
    }
}

TEST(FsmonitorHook, RunsThroughTheShellInTheWorkingTreeWithGitsArguments) {
    test_support::TempDir dir;
    const auto path = dir.path() / "hook with space";
    // The arguments and the directory come back as the answer's paths.
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The script prints the token "tok", then $1 (the version), $2 (the token) and the last
        // component of its working directory, with no final NUL.
        std::fputs("#!/bin/sh\nprintf 'tok\\0%s\\0%s\\0%s' \"$1\" \"$2\" \"$(basename \"$PWD\")\"\n", f);
        std::fclose(f);
    }
    // Replaces the permissions with owner read, write and execute, so the shell can run the file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    const auto work = dir.path() / "work";
    std::filesystem::create_directory(work);

    // A command with a space goes through the shell, quoted by whoever configured it.
    // (Built with fmt: `"'" + path.string()` draws a false -Wrestrict from GCC 12 at -O3.)
    const std::string hook = fmt::format("'{}'", path.string());
    // The single quotes make the path with its space one word when the shell reads the command.
    const auto output = git::fsmonitor::run_hook(hook, 2, "some token", work);
    ASSERT_TRUE(output.has_value());
    // The length is given because of the NULs: "tok\0" 4 + "2\0" 2 + "some token\0" 11 + "work" 4
    // = 21.
    EXPECT_EQ(*output, std::string("tok\0" "2\0" "some token\0" "work", 21));

    // Failure, a signal, a command that is not there, and an answer longer than allowed: none.
    // (The arguments follow the command, so a command of several words ends with one that
    // takes them.)
    EXPECT_FALSE(git::fsmonitor::run_hook("exit 3;", 2, "t", work).has_value());
    // $$ is the shell itself, so it dies by a signal and WIFEXITED is false.
    EXPECT_FALSE(git::fsmonitor::run_hook("kill -9 $$;", 2, "t", work).has_value());
    // The relative path is looked up in the working directory, where nothing has that name, so the
    // shell exits non-zero.
    EXPECT_FALSE(git::fsmonitor::run_hook("./no-such-hook", 2, "t", work).has_value());
    // yes writes without end; once 65536 bytes are exceeded, run_hook stops reading and discards
    // the output even though `true` exits 0.
    EXPECT_FALSE(git::fsmonitor::run_hook("yes; true", 2, "t", work, 1 << 16).has_value());
    // Exactly max_output bytes are accepted: the check is size plus read length greater than the
    // limit, and 0 + 2 > 2 is false.
    EXPECT_EQ(git::fsmonitor::run_hook("printf 'x\\0'; true", 2, "t", work, 2), std::string("x\0", 2));
}

}  // namespace
