#include "config/json5.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

// A compact rendering that shows kinds: strings quoted, numbers as written (i: or f:).
std::string render(const Value& value) {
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
            out += (out.size() > 1 ? "," : "") + render(item);
        }
        return out + "]";
    }
    case Value::Kind::Mapping: {
        std::string out = "{";
        for (const auto& [key, item] : value.entries) {
            out += (out.size() > 1 ? "," : "") + key + "=" + render(item);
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
        SCOPED_TRACE(c.name);
        auto value = json5::parse(c.text);
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(render(*value), c.rendered);
    }
}

TEST(Json5, RecordsPositionsOfValues) {
    auto value = json5::parse("{\n  \"*.js\": 'lint',\n  \xc3\xa9: [1,\r\n   2]}");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->entries.size(), 2u);
    EXPECT_EQ(value->entries[0].second.position.line, 2u);
    EXPECT_EQ(value->entries[0].second.position.column, 11u);
    const Value& second = value->entries[1].second.items[1];
    EXPECT_EQ(second.position.line, 4u);  // CR LF is one line break
    EXPECT_EQ(second.position.column, 4u);
}

TEST(Json5, RejectsInvalidInputWithPosition) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "unexpected end of input, expected a value at line 1 column 1"},
        {"{a: 1} x", "trailing character 'x' after the value at line 1 column 8"},
        {"{a: 1}\n{}", "trailing character '{' after the value at line 2 column 1"},
        {"{a: 1, a: 2}", "invalid entry: found duplicate key at line 1 column 8"},
        {"{a: {b: 1, 'b': 2}}", "invalid entry: found duplicate key at line 1 column 12"},
        {"{a 1}", "expected ':' after a key, found character '1' at line 1 column 4"},
        {"{a: 1 b: 2}", "expected ',' or '}' after an object entry, found character 'b' at line 1 column 7"},
        {"[1 2]", "expected ',' or ']' after an array element, found character '2' at line 1 column 4"},
        {"{a: 1", "expected ',' or '}' after an object entry, found end of input at line 1 column 6"},
        {"{", "unexpected end of input, expected a key or '}' at line 1 column 2"},
        {"[1,,2]", "unexpected character ',' at line 1 column 4"},
        {"{,}", "expected a key, found character ',' at line 1 column 2"},
        {"{a-b: 1}", "expected ':' after a key, found character '-' at line 1 column 3"},
        {"{1: 2}", "expected a key, found character '1' at line 1 column 2"},
        {"['abc]", "unterminated string at line 1 column 2"},
        {"['a\nb']", "unterminated string at line 1 column 2"},
        {"/* open", "unterminated block comment at line 1 column 1"},
        {"{a: 1} /", "unexpected character '/' at line 1 column 8"},
        {"[01]", "leading zeros are not allowed in numbers at line 1 column 3"},
        {"[1.e]", "expected a digit, found character ']' at line 1 column 5"},
        {"[0x]", "expected a digit, found character ']' at line 1 column 4"},
        {"[.]", "expected a digit, found character ']' at line 1 column 3"},
        {"[12abc]", "unexpected character 'a' at line 1 column 4"},
        {"[Infinit]", "unexpected character 'I' at line 1 column 2"},
        {"[undefined]", "unexpected identifier `undefined` at line 1 column 2"},
        {R"(["\x4"])", "invalid escape: expected a hexadecimal digit, found character '\"' at line 1 column 6"},
        {R"(["\u12G4"])", "invalid escape: expected a hexadecimal digit, found character 'G' at line 1 column 7"},
        {R"(["\uD800"])", "invalid escape: unpaired surrogate at line 1 column 3"},
        {R"(["\uDC00"])", "invalid escape: unpaired surrogate at line 1 column 3"},
        {R"(["\01"])", "invalid escape: octal escapes are not allowed at line 1 column 3"},
        {R"(["\7"])", "invalid escape: octal escapes are not allowed at line 1 column 3"},
        {R"({\u002D: 1})", "invalid escape in identifier: not an identifier character at line 1 column 2"},
        {"{a: \xff}", "invalid utf-8 sequence at line 1 column 5 (byte 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json5::parse(c.text);
        ASSERT_FALSE(value) << render(*value);
        EXPECT_EQ(value.error().to_string(), c.error);
    }
}

TEST(Json5, BoundsNestingDepth) {
    const std::size_t deep = json5::max_depth;
    auto at_limit = json5::parse(std::string(deep, '[') + std::string(deep, ']'));
    EXPECT_TRUE(at_limit) << at_limit.error().to_string();
    // Far beyond the limit: must fail cleanly, not overflow the stack.
    auto too_deep = json5::parse(std::string(1'000'000, '['));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().to_string(),
              fmt::format("nesting deeper than {} levels at line 1 column {}", deep, deep + 1));
    std::string objects;
    for (int i = 0; i < 100'000; ++i) {
        objects += "{a:";
    }
    auto too_deep_objects = json5::parse(objects);
    ASSERT_FALSE(too_deep_objects);
    EXPECT_NE(too_deep_objects.error().to_string().find("nesting deeper than"), std::string::npos);
}

}  // namespace
}  // namespace config
