/*
 * Checks shell_quote in both quoting modes against expected text. It also runs each
 * shell_quote_shown word through a real shell and checks that it reads back as the original bytes,
 * with no raw control byte in the shown form.
 */
#include "util/shell_quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace util {
namespace {

TEST(ShellQuote, QuotesEveryWordOrOnlyThoseThatNeedIt) {
    struct Case {
        std::string text;
        std::string always;
        std::string when_needed;
    };
    // Each case gives the input, its Always form and its WhenNeeded form; only words made entirely
    // of safe characters differ between the two.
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

// What is shown must read back, in a real shell, as exactly the name, and show no control byte.
TEST(ShellQuote, ShownWordsReadBackExactlyInAShell) {
    for (const std::string text : {"caf\xC3\xA9.txt", "nl\nx.txt", "tab\tx", "esc\x1b[31mred", "it's", "a\"b\\c",
                                   "del\x7f", "-dash"}) {
        SCOPED_TRACE(text);
        const std::string word = shell_quote_shown(text);
        for (const char c : word) {
            const auto byte = static_cast<unsigned char>(c);
            // This is the same test shell_quote_shown applies, so the line feed is the only
            // control byte allowed through.
            EXPECT_FALSE((byte < 0x20 && c != '\n') || byte == 0x7f) << "a raw control byte in " << word;
        }
        std::string back;
        const std::string command = "printf '%s' " + word;
        // popen runs the command through sh, and printf '%s' prints the word with no newline
        // added, so the output must equal the text byte for byte.
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) {
            back.append(buffer, n);
        }
        // A status of 0 means the shell parsed the word and printf succeeded.
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(back, text) << word;
    }
}

}  // namespace
}  // namespace util
