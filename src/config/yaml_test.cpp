#include "config/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

TEST(Yaml, TypesScalarsAndKeepsKeyOrder) {
    auto value = yaml::parse(
        "z: lint\n"
        "a: [x, false, 'true', 12, 1.5, ~, .inf, 0x1F, \"\"]\n"
        "m: {command: run, pass_filenames: False}\n");
    ASSERT_TRUE(value) << value.error().to_string();
    ASSERT_EQ(value->kind, Value::Kind::Mapping);
    ASSERT_EQ(value->entries.size(), 3u);
    EXPECT_EQ(value->entries[0].first, "z");
    EXPECT_EQ(value->entries[1].first, "a");
    EXPECT_EQ(value->entries[2].first, "m");
    using K = Value::Kind;
    const std::vector<K> kinds = {K::String, K::Boolean, K::String, K::Integer, K::Float,
                                  K::Null,   K::Float,   K::Integer, K::String};
    const auto& items = value->entries[1].second.items;
    ASSERT_EQ(items.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(items[i].kind, kinds[i]) << i;
    }
    EXPECT_FALSE(items[1].boolean);
    EXPECT_EQ(items[2].text, "true");
    EXPECT_EQ(value->entries[1].second.position.line, 2u);
    EXPECT_EQ(value->entries[1].second.position.column, 4u);
}

TEST(Yaml, RejectsWhatIsNotOneDocument) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "the document is empty, expected a mapping"},
        {"# only a comment\n", "the document is empty, expected a mapping"},
        {"a: b\n---\nc: d\n", "found a second document at line 3 column 1, expected exactly one"},
        {"a: 1\nb: 2\na: 3\n", "invalid entry: found duplicate key at line 3 column 1"},
        {"a: {x: 1, x: 2}\n", "invalid entry: found duplicate key at line 1 column 11"},
        {"*.js: lint\n", "the referenced anchor is not defined at line 1 column 1"},
        {"a: [b\n", "end of sequence flow not found at line 2 column 1"},
        {"? [a]\n: b\n", "invalid type: sequence as a key, expected a string at line 1 column 3"},
        {"a: \xc3\x28\n", "invalid utf-8 sequence at line 1 column 4 (byte 3)"},
        // yaml-cpp would drop the NUL from the command silently, or quote control bytes raw.
        {"'*.js': echo TS\0 ; rm -rf x\n"s, "control character 0x00 is not allowed at line 1 column 16"},
        {"a: b\n\x1b[2J: c\n", "control character 0x1b is not allowed at line 2 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = yaml::parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().to_string(), c.error);
    }
}

TEST(Yaml, BoundsDepthAndAliasExpansion) {
    auto deep = yaml::parse(std::string(100'000, '['));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().to_string().starts_with("values are nested too deeply")) << deep.error().to_string();

    auto nested = yaml::parse("a: " + std::string(yaml::max_depth + 5, '[') + std::string(yaml::max_depth + 5, ']'));
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().to_string().find("nesting deeper than 128 levels"), std::string::npos);

    // Each level doubles the tree; without a cap this would expand to 2^40 values.
    std::string bomb = "l0: &l0 [x, x]\n";
    for (int i = 1; i <= 40; ++i) {
        bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
                std::to_string(i - 1) + "]\n";
    }
    auto expanded = yaml::parse(bomb);
    ASSERT_FALSE(expanded);
    EXPECT_NE(expanded.error().to_string().find("document expands to more than"), std::string::npos);
}

}  // namespace
}  // namespace config
