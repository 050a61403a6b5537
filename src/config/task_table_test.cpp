#include "config/task_table.hpp"

#include "config/json5.hpp"
#include "config/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

// "[cmd]" for pass_filenames true, "[cmd!]" for false, one after the other.
std::string render(const std::vector<CommandEntry>& commands) {
    std::string out;
    for (const CommandEntry& command : commands) {
        out += "[" + command.command + (command.pass_filenames ? "" : "!") + "]";
    }
    return out;
}

TEST(TaskTable, ReadsEveryCommandForm) {
    struct Case {
        const char* value;  // the value of one pattern, in JSON5
        const char* commands;
    };
    const Case cases[] = {
        {"'lint --fix --'", "[lint --fix --]"},
        {"['a', 'b']", "[a][b]"},
        {"['lint', false]", "[lint!]"},  // the list form of one command object, not two commands
        {"['lint', true]", "[lint]"},
        {"['lint']", "[lint]"},
        {"[['a', false], 'b', {command: 'c'}]", "[a!][b][c]"},
        {"{command: 'x', pass_filenames: false}", "[x!]"},
        {"{pass_filenames: true, command: 'x'}", "[x]"},
        {"[]", ""},
        {"['a', 'b', 'c']", "[a][b][c]"},
        {"''", "[]"},  // an empty command line reads fine; validation rejects it later
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto document = json5::parse(std::string("{'*.js': ") + c.value + "}");
        ASSERT_TRUE(document) << document.error().to_string();
        auto table = read_task_table(*document);
        ASSERT_TRUE(table) << table.error().to_string();
        ASSERT_EQ(table->entries.size(), 1u);
        EXPECT_EQ(table->entries[0].pattern, "*.js");
        EXPECT_EQ(render(table->entries[0].commands), c.commands);
    }
}

TEST(TaskTable, KeepsPatternOrder) {
    auto document = yaml::parse("'*.ts': a\n'*.js': b\nREADME: c\n");
    ASSERT_TRUE(document);
    auto table = read_task_table(*document);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->entries.size(), 3u);
    EXPECT_EQ(table->entries[0].pattern, "*.ts");
    EXPECT_EQ(table->entries[1].pattern, "*.js");
    EXPECT_EQ(table->entries[2].pattern, "README");
}

TEST(TaskTable, ExplainsEveryReadingThatFailed) {
    struct Case {
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"{command: 'x', extra: 1}",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: map, expected a string\n"
         "  Second: unknown field `extra`, expected `command` or `pass_filenames`\n"
         "  Many: invalid type: map, expected a sequence"},
        {"{pass_filenames: false}",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: map, expected a string\n"
         "  Second: missing field `command`\n"
         "  Many: invalid type: map, expected a sequence"},
        {"{command: 'x', pass_filenames: 'no'}",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: map, expected a string\n"
         "  Second: invalid type: string \"no\", expected a boolean\n"
         "  Many: invalid type: map, expected a sequence"},
        {"['a', {command: 1}]",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: sequence, expected a string\n"
         "  Second: invalid type: map, expected a boolean\n"
         "  Many: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: map, expected a string\n"
         "  Second: invalid type: integer `1`, expected a string"},
        {"['a', true, 'b']",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: sequence, expected a string\n"
         "  Second: invalid length 3, expected a command and an optional pass_filenames flag\n"
         "  Many: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: boolean `true`, expected a string\n"
         "  Second: invalid type: boolean `true`, expected a CommandObject"},
        {"null",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: null, expected a string\n"
         "  Second: invalid type: null, expected a CommandObject\n"
         "  Many: invalid type: null, expected a sequence"},
        {"1.5",
         "pattern \"p\" at line 1 column 6: OneOrMany could not deserialize any variant:\n"
         "  One: PickFirst could not deserialize any variant:\n"
         "  First: invalid type: floating point `1.5`, expected a string\n"
         "  Second: invalid type: floating point `1.5`, expected a CommandObject\n"
         "  Many: invalid type: floating point `1.5`, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto document = json5::parse(std::string("{p:  ") + c.value + "}");
        ASSERT_TRUE(document) << document.error().to_string();
        auto table = read_task_table(*document);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().to_string(), c.error);
    }
}

TEST(TaskTable, TopLevelMustBeAMapping) {
    auto document = json5::parse("\n  ['lint']");
    ASSERT_TRUE(document);
    auto table = read_task_table(*document);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().to_string(), "invalid type: sequence, expected a map of patterns to commands at line 2 column 3");

    auto empty = json5::parse("{}");
    ASSERT_TRUE(empty);
    auto empty_table = read_task_table(*empty);
    ASSERT_TRUE(empty_table);
    EXPECT_TRUE(empty_table->entries.empty());
}

}  // namespace
}  // namespace config
