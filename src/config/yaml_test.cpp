/*
 * Drives yaml::parse through typed scalars, kept key order, positions, each refusal it reports and
 * its size bounds, comparing every error with the exact text of to_string. Positions are 1-based
 * line and column counted in characters, so most expected strings also check where the parser
 * points. Cases sit in tables looped under SCOPED_TRACE, so a failure names its input.
 */
#include "config/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {


TEST(Yaml, TypesScalarsAndKeepsKeyOrder) {
    auto value = yaml::parse(
        "z: lint\n"
        "a: [x, false, 'true', 12, 1.5, ~, .inf, 0x1F, \"\"]\n"
        "m: {command: run, pass_filenames: False}\n");
    ASSERT_TRUE(value) << to_string(value.error());
    ASSERT_EQ(value->kind, Value::Kind::Mapping);
    ASSERT_EQ(value->entries.size(), 3u);
    EXPECT_EQ(value->entries[0].key, "z");
    EXPECT_EQ(value->entries[1].key, "a");
    EXPECT_EQ(value->entries[2].key, "m");
    using K = Value::Kind;
    // Only unquoted plain scalars get kinds other than string: 'true' in single quotes and the
    // empty double-quoted string stay strings, while ~ is null, .inf a float and 0x1F an integer.
    const std::vector<K> kinds = {K::String, K::Boolean, K::String, K::Integer, K::Float,
                                  K::Null,   K::Float,   K::Integer, K::String};
    const auto& items = value->entries[1].value.items;
    ASSERT_EQ(items.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(items[i].kind, kinds[i]) << i;
    }
    EXPECT_FALSE(items[1].boolean);
    EXPECT_EQ(items[2].text, "true");
    // A sequence's position is that of its opening bracket: in "a: [x, ..." the "[" is the fourth
    // character of the second line.
    EXPECT_EQ(value->entries[1].value.position.line, 2u);
    EXPECT_EQ(value->entries[1].value.position.column, 4u);
}

TEST(Yaml, RejectsWhatIsNotOneDocument) {
    using namespace std::string_literals;
    // text is a std::string so that the case built with the s suffix keeps the bytes after its
    // embedded NUL; a const char* would end the input there, and the control-character error could
    // not be reached.
    struct Case {
        std::string text;
        const char* error;
    };
    // Positions point at the offending token: for the repeated x in "a: {x: 1, x: 2}", column 11
    // is the second x, and in "a: &x [1, *x]", column 11 is the "*" of the alias. The two
    // empty-document cases carry no line:column at all.
    const Case cases[] = {
        {"", "the document is empty, expected a mapping"},
        {"# only a comment\n", "the document is empty, expected a mapping"},
        {"a: b\n---\nc: d\n", "2:1: found a second document, expected exactly one"},
        {"a: 1\nb: 2\na: 3\n", "3:1: invalid entry: found duplicate key \"a\" (first on line 1)"},
        {"a: {x: 1, x: 2}\n", "1:11: invalid entry: found duplicate key \"x\" (first on line 1)"},
        {"*.js: lint\n", "1:1: a value starting with \"*\" must be quoted, as in \"*.js\": eslint"},
        {"'*.js': *lint\n", "1:9: a value starting with \"*\" must be quoted, as in \"*.js\": eslint"},
        {"a: &x b\nc: *y\n", "2:4: the referenced anchor is not defined (in the entry of \"c\")"},
        {"a: [b\n", "2:1: a list opened with \"[\" is not closed with \"]\" (in the entry of \"a\")"},
        {"? [a]\n: b\n", "1:3: a list cannot be a key, expected a string"},
        {"a: &x [1, *x]\n", "1:11: an alias refers to the value that contains it"},
        {"a: \xc3\x28\n", "1:4: invalid utf-8 sequence (byte 3)"},
        // yaml-cpp would drop the NUL from the command silently, or quote control bytes raw.
        {"'*.js': echo TS\0 ; rm -rf x\n"s, "1:16: control character 0x00 is not allowed"},
        {"a: b\n\x1b[2J: c\n", "2:1: control character 0x1b is not allowed"},
        // A quote left open: yaml-cpp takes it as closed at the end, or pairs it with the next
        // quote, which gives a pattern spanning lines or an error about what follows.
        {"'*.js': \"eslint\n", "1:9: unclosed quote"},
        {"\"*.js: eslint\n", "1:1: unclosed quote"},
        {"'*.txt: eslint\n'*.js': prettier\n", "1:1: unclosed quote"},
        {"'*.txt': x\n\"*.js: prettier\n\"*.md\": y\n", "2:1: unclosed quote"},
        {"'*.txt': x\n'*.js': \"prettier\n'*.md': y\n", "2:9: unclosed quote"},
        {"a: ['x', \"y]\n", "1:10: unclosed quote"},
        {"'\xc3\xa9': 'it''s \\\n", "1:6: unclosed quote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = yaml::parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(to_string(value.error()), c.error);
    }
}

// The mistakes people make in this file, said in its own terms instead of the parser's.
TEST(Yaml, StructureErrorsNameWhatIsWrongInTheConfigurationsTerms) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"\"*.js\" eslint\n\"*.md\": x\n", "2:7: expected \":\" between the pattern and its command on line 1"},
        {"\"*.js\":\n\t- eslint\n", "2:2: line 2 is indented with a tab; indent with spaces (in the entry of \"*.js\")"},
        {"\"*.js\":\n  - eslint\n - prettier\n",
         "3:2: line 3 does not line up with the lines above it: a pattern starts at the left margin, and the "
         "commands of a list are indented alike, each after \"- \" (in the entry of \"*.js\")"},
        {"\"*.js\": eslint\n  \"*.md\": x\n",
         "2:9: line 2 is indented more than the entry above it; a pattern starts at the left margin"},
        {"\"*.js\": eslint: --fix\n",
         "1:15: a command holding \": \" must be quoted, as in \"*.js\": \"eslint --rule 'a: b'\" (in the entry of "
         "\"*.js\")"},
        {"\"*.js\": \"eslint\" --fix\n",
         "1:18: text follows a quoted command on line 1; quote the whole command, as in \"*.js\": \"eslint --fix\" (in "
         "the entry of \"*.js\")"},
        {"\"*.js\": {a: b\n", "2:1: a mapping opened with \"{\" is not closed with \"}\" (in the entry of \"*.js\")"},
        {"'*.md': @x\n", "1:9: a value cannot start with \"@\"; quote it (in the entry of \"*.md\")"},
        {"'*.md': \"a\\q\"\n",
         "1:13: unknown escape character: q in double quotes; write \\\\ for a backslash, or use single quotes (in the "
         "entry of \"*.md\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = yaml::parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(to_string(value.error()), c.error);
    }
}

// A closed quoted scalar may span lines: the line break and the next line's indentation fold into
// one space, so "eslint\n  --fix" reads as "eslint --fix". A comment after the closing quote is
// allowed.
TEST(Yaml, AcceptsQuotedTextOverSeveralLinesThatIsClosed) {
    auto value = yaml::parse("'*.js': \"eslint\n  --fix\" # folded\n'*.md': ['a\n  b', 'c']\n");
    ASSERT_TRUE(value) << to_string(value.error());
    EXPECT_EQ(value->entries[0].value.text, "eslint --fix");
    EXPECT_EQ(value->entries[1].value.items[0].text, "a b");
}

TEST(Yaml, CountsPositionsInCharactersAfterAByteOrderMark) {
    auto value = yaml::parse("\xef\xbb\xbf\xc3\xa9: 'x'\n'\xc3\xbc': [1, 'y']\n");
    ASSERT_TRUE(value) << to_string(value.error());
    EXPECT_EQ(value->entries[0].key_position.column, 1u);
    EXPECT_EQ(value->entries[0].value.position.column, 4u);
    EXPECT_EQ(value->entries[1].value.items[1].position.line, 2u);
    EXPECT_EQ(value->entries[1].value.items[1].position.column, 10u);
}

TEST(Yaml, BoundsDepthAndAliasExpansion) {
    // Unclosed and far too deep: refused cleanly, whatever yaml-cpp makes of it.
    EXPECT_FALSE(yaml::parse(std::string(100'000, '[')));
    EXPECT_FALSE(yaml::parse("a: " + std::string(100'000, '[')));

    // max_depth + 5 gives 133 balanced brackets, so the input is well formed and the depth bound
    // alone refuses it; the message carries the 128 limit.
    auto nested = yaml::parse("a: " + std::string(yaml::max_depth + 5, '[') + std::string(yaml::max_depth + 5, ']'));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "nesting deeper than 128 levels");

    // Each level doubles the tree; without a cap this would expand to 2^40 values.
    std::string bomb = "l0: &l0 [x, x]\n";
    for (int i = 1; i <= 40; ++i) {
        bomb += fmt::format("l{0}: &l{0} [*l{1}, *l{1}]\n", i, i - 1);
    }
    auto expanded = yaml::parse(bomb);
    ASSERT_FALSE(expanded);
    EXPECT_EQ(expanded.error().message, "document expands to more than 100000 values");

    // Refused while reading, before a tree of that size exists.
    std::string patterns;
    for (int i = 0; i < 150'000; ++i) {
        patterns += "'p" + std::to_string(i) + "': x\n";
    }
    auto many = yaml::parse(patterns);
    ASSERT_FALSE(many);
    EXPECT_EQ(to_string(many.error()), "100000:11: document expands to more than 100000 values");
}

}  // namespace
}  // namespace config
