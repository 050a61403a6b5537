/*
 * Checks parse_git_date against a table of inputs, each paired with the seconds and minute offset
 * it should give, or with nullopt when it must be refused.
 */
#include "git/signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace git {
namespace {

TEST(ParseGitDate, ReadsTheFormsGitAcceptsAndNothingElse) {
    using Parsed = std::optional<std::pair<git_time_t, int>>;
    struct Case {
        const char* text;
        Parsed expected;
    };
    // Offsets are in minutes, so -0230 gives -(2·60+30) = -150. A two-digit +01 reads as one hour
    // and gives 60. A four-digit offset with no sign, such as 0100, is refused, and so is a
    // one-digit +1.
    const Case cases[] = {
        {"1600000000 +0100", std::pair<git_time_t, int>{1600000000, 60}},
        {"1600000000", std::pair<git_time_t, int>{1600000000, 0}},
        {"@12345 -0230", std::pair<git_time_t, int>{12345, -150}},
        {"Thu, 07 Apr 2005 22:13:13 +0200", std::pair<git_time_t, int>{1112904793, 120}},
        {"07 Apr 2005 22:13:13 +0200", std::pair<git_time_t, int>{1112904793, 120}},
        {"2021-02-03T04:05:06+01:00", std::pair<git_time_t, int>{1612321506, 60}},
        {"2021-02-03 03:05:06 Z", std::pair<git_time_t, int>{1612321506, 0}},
        {"2021-02-03 03:05:06", std::pair<git_time_t, int>{1612321506, 0}},
        // A short bare number is a date git cannot read without more, not seconds.
        {"12345", std::nullopt},
        {"1600000000 +01", std::pair<git_time_t, int>{1600000000, 60}},
        {"1600000000 0100", std::nullopt},
        {"2021-13-03 03:05:06", std::nullopt},
        {"2021-02-03 03:05:06 +1", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels each failure with its input text, since every case runs through the same loop
        // body.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_git_date(c.text), c.expected);
    }
}

}  // namespace
}  // namespace git
