#include "util/shell_quote.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(ShellQuote, QuotesEveryWordOrOnlyThoseThatNeedIt) {
    struct Case {
        std::string text;
        std::string always;
        std::string when_needed;
    };
    const Case cases[] = {
        {"--concurrent=4", "'--concurrent=4'", "--concurrent=4"},
        {"./bin/x", "'./bin/x'", "./bin/x"},
        {"_@%+=:,./-aZ09", "'_@%+=:,./-aZ09'", "_@%+=:,./-aZ09"},
        {"", "''", "''"},
        {"two words", "'two words'", "'two words'"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"'", "''\\'''", "''\\'''"},
        {"$HOME", "'$HOME'", "'$HOME'"},
        {"a\"b", "'a\"b'", "'a\"b'"},
        {"*.c", "'*.c'", "'*.c'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'", "'caf\xC3\xA9'"},
        {"line\nbreak", "'line\nbreak'", "'line\nbreak'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell_quote(c.text), c.always);
        EXPECT_EQ(shell_quote(c.text, Quoting::WhenNeeded), c.when_needed);
    }
}

}  // namespace
}  // namespace util
