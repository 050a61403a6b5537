/*
 * Tests json5::parse from four sides: the tree it builds, the positions it records, the errors it
 * reports and the limits it enforces. Successful parses are checked by turning the tree into one
 * line with render() and comparing text, so kinds, key order and the spelling of numbers are all
 * checked at once. Failures are checked through to_string() of the Problem, whose text starts with
 * "line:column:". The last two tests build large inputs in code to reach max_depth and max_values
 * exactly and beyond.
 */
#include "config/json5.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

// A compact rendering that shows kinds: strings quoted, numbers as written (i: or f:).
std::string render(const Value& value) {
    // Every kind has a case. The final "?" is reached only if kind holds a value outside the
    // enumerators. Numbers are shown from value.text behind an "i:" or "f:" prefix, so "0x1F"
    // renders as "i:0x1F". This is what lets the numbers case check that the spelling is kept.
    switch (value.kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return value.boolean ? "true" : "false";
    case Value::Kind::Integer:
        return "i:" + value.text;
    case Value::Kind::Float:
        return "f:" + value.text;
    case Value::Kind::String:
        return "\"" + value.text + "\"";
    case Value::Kind::Sequence: {
        std::string out = "[";
        for (const Value& item : value.items) {
            // A size above 1 means something already follows the "[", so a comma goes before every
            // item but the first. This works because render() never returns an empty string.
            if (out.size() > 1) {
                out += ',';
            }
            out += render(item);
        }
        return out + "]";
    }
    case Value::Kind::Mapping: {
        std::string out = "{";
        for (const auto& entry : value.entries) {
            // Same rule as for arrays. Entries are walked in stored order, so input {"z": 1, "a":
            // 2} renders as "{z=i:1,a=i:2}" and shows whether key order was kept.
            out += (out.size() > 1 ? "," : "") + entry.key + "=" + render(entry.value);
        }
        return out + "}";
    }
    }
    return "?";
}

TEST(Json5, ReadsTheWholeGrammar) {
    struct Case {
        const char* name;
        std::string text;
        std::string rendered;
    };
    // Some literals are split in two, as "\xe2\x80\xa8" "b". Without the split, the hex escape
    // would swallow the following hex letter. The NUL byte from the \0 escape is spliced in as
    // std::string(1, '\0'), because a C string literal would end there.
    const Case cases[] = {
        {"plain json", R"({"a": [1, -2.5e3, true, false, null, "x"]})", R"({a=[i:1,f:-2.5e3,true,false,null,"x"]})"},
        {"key order kept", R"({"z": 1, "a": 2, "m": 3})", "{z=i:1,a=i:2,m=i:3}"},
        {"comments", "// head\n{/* in */ a: /* x */ 1 // tail\n}\n/* end */", "{a=i:1}"},
        {"trailing commas", "{a: [1, 2,], b: {c: 3,},}", "{a=[i:1,i:2],b={c=i:3}}"},
        {"identifier keys", "{$_a1: 1, caf\xc3\xa9: 2, \\u0061b: 3, \xc3\xa9\xcc\x81: 4}",
         "{$_a1=i:1,caf\xc3\xa9=i:2,ab=i:3,\xc3\xa9\xcc\x81=i:4}"},
        {"reserved words as keys", "{null: 1, true: 2}", "{null=i:1,true=i:2}"},
        {"single quotes", R"({'a': 'it"s', b: "it's"})", R"({a="it"s",b="it's"})"},
        {"escapes", R"(["\b\f\n\r\t\v\0\'\"\\\/\q"])", "[\"\b\f\n\r\t\v" + std::string(1, '\0') + "'\"\\/q\"]"},
        {"hex and unicode escapes", R"(["\x41\u00e9\u20AC\uD83D\uDE00"])", "[\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
        {"line continuations", "[\"a\\\nb\\\r\nc\\\rd\\\xe2\x80\xa8" "e\"]", "[\"abcde\"]"},
        {"separators allowed raw in strings", "['a\xe2\x80\xa8" "b']", "[\"a\xe2\x80\xa8" "b\"]"},
        {"numbers", "[0x1F, 0XaB, -0x10, .5, 5., +1, -.5e-3, 1E+2, Infinity, -Infinity, +NaN, 0, -0]",
         "[i:0x1F,i:0XaB,i:-0x10,f:.5,f:5.,i:+1,f:-.5e-3,f:1E+2,f:Infinity,f:-Infinity,f:+NaN,i:0,i:-0]"},
        {"unicode spaces", "\xef\xbb\xbf{\xc2\xa0" "a\xe3\x80\x80:\v1\f}", "{a=i:1}"},
        {"nested values", "{a: [{b: [[]]}, {}]}", "{a=[{b=[[]]},{}]}"},
        {"top-level scalar", "  'x'  ", "\"x\""},
    };
    for (const Case& c : cases) {
        // ASSERT_TRUE inside the loop ends the whole test at the first failing case, so the trace
        // is what names that case.
        SCOPED_TRACE(c.name);
        auto value = json5::parse(c.text);
        ASSERT_TRUE(value) << to_string(value.error());
        EXPECT_EQ(render(*value), c.rendered);
    }
}

TEST(Json5, RecordsPositionsOfValues) {
    auto value = json5::parse("{\n  \"*.js\": 'lint',\n  \xc3\xa9: [1,\r\n   2]}");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->entries.size(), 2u);
    EXPECT_EQ(value->entries[0].value.position.line, 2u);
    EXPECT_EQ(value->entries[0].value.position.column, 11u);
    const Value& second = value->entries[1].value.items[1];
    EXPECT_EQ(second.position.line, 4u);  // CR LF is one line break
    EXPECT_EQ(second.position.column, 4u);
    EXPECT_EQ(value->entries[1].key_position.line, 3u);
    EXPECT_EQ(value->entries[1].key_position.column, 3u);
}

TEST(Json5, RejectsInvalidInputWithPosition) {
    struct Case {
        std::string text;
        const char* error;
    };
    // For a duplicate key the position is that of the second key, and the message gives the line
    // of the first. In "{a: 1, a: 2}" the second a sits at column 8. Empty input is reported at
    // 1:1.
    const Case cases[] = {
        {"", "1:1: unexpected end of input, expected a value"},
        {"{a: 1} x", "1:8: trailing character 'x' after the value"},
        {"{a: 1}\n{}", "2:1: trailing character '{' after the value"},
        {"{a: 1, a: 2}", "1:8: invalid entry: found duplicate key \"a\" (first on line 1)"},
        {"{a: {b: 1, 'b': 2}}", "1:12: invalid entry: found duplicate key \"b\" (first on line 1)"},
        {"{a 1}", "1:4: expected ':' after the key \"a\", found character '1'"},
        {"{a: 1 b: 2}", "1:7: expected ',' or '}' after an object entry, found character 'b'"},
        {"[1 2]", "1:4: expected ',' or ']' after an array element, found character '2'"},
        {"{a: 1", "1:6: expected ',' or '}' after an object entry, found end of input"},
        {"{", "1:2: unexpected end of input, expected a key or '}'"},
        {"[1,,2]", "1:4: unexpected character ','"},
        {"{,}", "1:2: expected a key, found character ','"},
        {"{a-b: 1}", "1:3: expected ':' after the key \"a\", found character '-'"},
        {"{1: 2}", "1:2: expected a key, found character '1'"},
        // A quote too few moves where the key ends; naming the key shows it.
        {R"({"*.txt: "x"})", "1:11: expected ':' after the key \"*.txt: \", found character 'x'"},
        {"['abc]", "1:2: unclosed quote"},
        {"['a\nb']", "1:2: unclosed quote"},
        {"/* open", "1:1: unterminated block comment"},
        {"{a: 1} /", "1:8: unexpected character '/'"},
        {"[01]", "1:3: leading zeros are not allowed in numbers"},
        {"[1.e]", "1:5: expected a digit, found character ']'"},
        {"[0x]", "1:4: expected a digit, found character ']'"},
        {"[.]", "1:3: expected a digit, found character ']'"},
        {"[12abc]", "1:4: unexpected character 'a'"},
        {"[Infinit]", "1:2: unexpected character 'I'"},
        {"[undefined]", "1:2: unexpected identifier `undefined`"},
        {R"(["\x4"])", "1:6: invalid escape: expected a hexadecimal digit, found character '\"'"},
        {R"(["\u12G4"])", "1:7: invalid escape: expected a hexadecimal digit, found character 'G'"},
        {R"(["\uD800"])", "1:3: invalid escape: unpaired surrogate"},
        {R"(["\uDC00"])", "1:3: invalid escape: unpaired surrogate"},
        {R"(["\01"])", "1:3: invalid escape: octal escapes are not allowed"},
        {R"(["\7"])", "1:3: invalid escape: octal escapes are not allowed"},
        {R"({\u002D: 1})", "1:2: invalid escape in identifier: not an identifier character"},
        {"{a: \xff}", "1:5: invalid utf-8 sequence (byte 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json5::parse(c.text);
        // The streamed message is evaluated only when the assertion fails, that is when the parse
        // wrongly succeeded, so dereferencing value there is valid.
        ASSERT_FALSE(value) << render(*value);
        EXPECT_EQ(to_string(value.error()), c.error);
    }
}

// Exactly max_depth brackets, opened and closed, must parse. The refusal names column deep + 1,
// the bracket that would open level 129.
TEST(Json5, BoundsNestingDepth) {
    const std::size_t deep = json5::max_depth;
    auto at_limit = json5::parse(std::string(deep, '[') + std::string(deep, ']'));
    EXPECT_TRUE(at_limit) << to_string(at_limit.error());
    // Far beyond the limit: must fail cleanly, not overflow the stack.
    auto too_deep = json5::parse(std::string(1'000'000, '['));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(to_string(too_deep.error()), fmt::format("1:{}: nesting deeper than {} levels", deep + 1, deep));
    // Objects count toward the same depth limit. Only the message is compared, since each "{a:"
    // spans three columns and moves the reported column.
    std::string objects;
    for (int i = 0; i < 100'000; ++i) {
        objects += "{a:";
    }
    auto too_deep_objects = json5::parse(objects);
    ASSERT_FALSE(too_deep_objects);
    EXPECT_EQ(too_deep_objects.error().message, "nesting deeper than 128 levels");
}

TEST(Json5, BoundsTheNumberOfValues) {
    // Many tiny patterns: refused with a message, not by running out of memory.
    std::string patterns = "{";
    for (int i = 0; i < 150'000; ++i) {
        patterns += fmt::format("p{}:'',\n", i);
    }
    patterns += "}";
    auto many = json5::parse(patterns);
    ASSERT_FALSE(many);
    EXPECT_EQ(to_string(many.error()), "100000:8: the document has more than 100000 values");

    // The array and its elements: exactly the limit.
    std::string at_limit = "[";
    // The loop writes max_values - 1 zeros; with the array itself that is exactly max_values
    // values, and the trailing comma is allowed by the grammar.
    for (std::size_t i = 1; i < json5::max_values; ++i) {
        at_limit += "0,";
    }
    at_limit += "]";
    auto accepted = json5::parse(at_limit);
    EXPECT_TRUE(accepted) << to_string(accepted.error());
}

}  // namespace
}  // namespace config
