/*
 * Checks read_task_table on small documents. Each case wraps one pattern value in a JSON5 or YAML
 * mapping, parses it, reads the table, and compares the result. It compares either a compact
 * rendering of the commands or the full "line:column: message" text of the error. The render
 * helper turns each command into brackets, with "!" marking pass_filenames false, so that whole
 * command lists compare as one string.
 */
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
        // An empty command line renders as "[]" while no commands render as "", which is how the
        // '' and [] cases are told apart.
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
        {"null", ""},  // no value: no commands, which validation reports with the pattern's place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value text is spliced in unchanged, so each case must itself be valid JSON5; the key
        // "*.js" is quoted.
        auto document = json5::parse(std::string("{'*.js': ") + c.value + "}");
        ASSERT_TRUE(document) << to_string(document.error());
        auto table = read_task_table(*document);
        ASSERT_TRUE(table) << to_string(table.error());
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

TEST(TaskTable, NamesThePatternAndThePlaceOfWhatIsWrong) {
    struct Case {
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"{comand: 'x'}", "1:7: pattern \"p\": unknown key \"comand\" (expected command, pass_filenames)"},
        {"{command: 'x', extra: 1}",
         "1:21: pattern \"p\": unknown key \"extra\" (expected command, pass_filenames)"},
        {"{pass_filenames: false}", "1:6: pattern \"p\": missing key \"command\""},
        {"{command: 'x', pass_filenames: 'no'}",
         "1:37: pattern \"p\": \"pass_filenames\" must be true or false, found the string \"no\""},
        {"['a', {command: 1}]", "1:22: pattern \"p\": \"command\" must be a command line, found the number 1"},
        {"['a', true, 'b']", "1:12: pattern \"p\": expected a command line or a command object, found true"},
        {"['a', ['b', false, 'c']]",
         "1:12: pattern \"p\": a command in list form is [command] or [command, pass_filenames], found a list of 3"},
        {"[[1]]", "1:8: pattern \"p\": expected a command line, found the number 1"},
        {"[['a', 'b']]", "1:13: pattern \"p\": \"pass_filenames\" must be true or false, found the string \"b\""},
        {"1.5", "1:6: pattern \"p\": expected a command line, a list of commands or a command object, found the number "
                "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The two spaces after "p:" put every value at column 6, which the expected places rely
        // on: "1.5" is reported at 1:6, and the key of "{comand" at 1:7.
        auto document = json5::parse(std::string("{p:  ") + c.value + "}");
        ASSERT_TRUE(document) << to_string(document.error());
        auto table = read_task_table(*document);
        ASSERT_FALSE(table);
        EXPECT_EQ(to_string(table.error()), c.error);
    }
}

TEST(TaskTable, TopLevelMustBeAMapping) {
    auto document = json5::parse("\n  ['lint']");
    ASSERT_TRUE(document);
    auto table = read_task_table(*document);
    ASSERT_FALSE(table);
    EXPECT_EQ(to_string(table.error()), "2:3: expected a mapping of patterns to commands, found a list");

    // An empty mapping is not an error; it reads as a table with no entries.
    auto empty = json5::parse("{}");
    ASSERT_TRUE(empty);
    auto empty_table = read_task_table(*empty);
    ASSERT_TRUE(empty_table);
    EXPECT_TRUE(empty_table->entries.empty());
}

}  // namespace
}  // namespace config
