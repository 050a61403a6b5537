#include "config/shell_words.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsByPosixQuotingRules) {
    struct Case {
        const char* line;
        Words words;
    };
    const Case cases[] = {
        {"lint --fix --", {"lint", "--fix", "--"}},
        {"  a\tb\nc  ", {"a", "b", "c"}},
        {"", {}},
        {"   ", {}},
        {"'a b' c", {"a b", "c"}},
        {R"('a\"b')", {R"(a\"b)"}},                    // nothing is special inside single quotes
        {R"("a\$b\`c\"d\\e")", {"a$b`c\"d\\e"}},      // the five escapes of double quotes
        {R"("a\nb\x")", {R"(a\nb\x)"}},               // any other backslash stays
        {"\"a\\\nb\"", {"ab"}},                         // escaped newline in double quotes vanishes
        {R"(a\ b \'c)", {"a b", "'c"}},                // backslash outside quotes
        {"a\\\nb", {"ab"}},                             // line continuation joins the word
        {"a \\\n b", {"a", "b"}},                       // ... and makes no word of its own
        {"a\\", {"a\\"}},                               // a final backslash stays
        {"\\", {"\\"}},
        {R"(x'y'"z"w)", {"xyzw"}},                     // touching pieces form one word
        {"'' \"\"", {"", ""}},                          // empty quotes are empty words
        {"a # comment 'unclosed\nb", {"a", "b"}},      // comment runs to the end of the line
        {"a#b", {"a#b"}},                               // # inside a word is literal
        {"#only", {}},
        {"'#x'", {"#x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto words = split_shell_words(c.line);
        ASSERT_TRUE(words) << words.error().to_string();
        EXPECT_EQ(*words, c.words);
    }
}

TEST(ShellWords, UnclosedQuoteIsAnError) {
    for (const char* line : {"'abc", "a \"b", "\"abc\\", R"("a\")", "x'"}) {
        SCOPED_TRACE(line);
        auto words = split_shell_words(line);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error().to_string(), "missing closing quote");
    }
}

}  // namespace
}  // namespace config
