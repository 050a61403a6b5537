/*
 * Tests build_tasks and check_table on tables built in memory, with the work tree fixed at /repo
 * and no file read. Every pattern gets the same position, so expected messages tell commands apart
 * by column alone. The tests cover the splitting of commands, matching relative to a configuration
 * in a subdirectory, table-ordered output, which problem is found first, and check_table's
 * collecting of every problem.
 */
#include "config/build_tasks.hpp"

#include "config/config_error.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

namespace fs = std::filesystem;

const fs::path work_dir = "/repo";

TaskTable table_of(std::vector<TaskTableEntry> entries) {
    return TaskTable{std::move(entries)};
}

// The pattern written at line 1 column 1, its commands from column 9 on.
TaskTableEntry entry(std::string pattern, std::vector<std::string> commands) {
    TaskTableEntry result{std::move(pattern), {}, {1, 1}};
    for (std::string& command : commands) {
        // Command i gets column 9 + i: the first gets 9 and the second 10. This is how the
        // expected messages show which command failed.
        result.commands.push_back({std::move(command), true, {1, 9 + result.commands.size()}});
    }
    return result;
}

util::Result<std::vector<MatchedTask>> build(const TaskTable& table, const fs::path& config_path,
                                             const std::vector<fs::path>& paths) {
    // The full path is work_dir joined with config_path, so messages read /repo/.frondelle.yml for
    // a root file.
    return build_tasks(table, config_path, work_dir / config_path, paths, work_dir);
}

TEST(BuildTasks, SplitsCommandsIntoProgramAndArguments) {
    TaskTable table = table_of({entry("*.js", {"lint --fix --", "prettier --write 'a b'"})});
    // Only the second command opts out of file names, which checks that the flag is copied per
    // command.
    table.entries[0].commands[1].pass_filenames = false;
    auto tasks = build(table, ".frondelle.yml", {"a.js"});
    ASSERT_TRUE(tasks) << tasks.error().to_string();
    ASSERT_EQ(tasks->size(), 1u);
    const MatchedTask& task = tasks->front();
    ASSERT_EQ(task.commands.size(), 2u);
    EXPECT_EQ(task.commands[0].text, "lint --fix --");
    EXPECT_EQ(task.commands[0].program, "lint");
    EXPECT_EQ(task.commands[0].args, (std::vector<std::string>{"--fix", "--"}));
    EXPECT_TRUE(task.commands[0].pass_filenames);
    EXPECT_EQ(task.commands[1].program, "prettier");
    // The quotes around 'a b' are removed and the space stays inside one argument.
    EXPECT_EQ(task.commands[1].args, (std::vector<std::string>{"--write", "a b"}));
    EXPECT_FALSE(task.commands[1].pass_filenames);
    EXPECT_EQ(task.working_dir, work_dir);
    EXPECT_EQ(task.files, (std::vector<fs::path>{"/repo/a.js"}));
}

TEST(BuildTasks, MatchesPathsRelativeToTheConfigurationDirectory) {
    const TaskTable table = table_of({
        entry("*.js", {"js"}),
        entry("lib/*.js", {"lib"}),
        entry("./*.js", {"top"}),
        entry("/lib/**", {"all-lib"}),
        entry("*.{ts,tsx}", {"ts"}),
        entry("*.md", {"md"}),
        entry("*.JS", {"upper"}),
    });
    // All paths lie under web/, the configuration's directory; the nested ones check how deep each
    // pattern reaches.
    const std::vector<fs::path> paths = {"web/a.js", "web/lib/a.js", "web/lib/x/a.js", "web/b.tsx", "web/c.ts"};
    auto tasks = build(table, "web/.frondelle.yml", paths);
    ASSERT_TRUE(tasks) << tasks.error().to_string();

    std::map<std::string, std::vector<fs::path>> files;
    for (const MatchedTask& task : *tasks) {
        EXPECT_EQ(task.working_dir, "/repo/web");
        files[task.pattern] = task.files;
    }
    const std::map<std::string, std::vector<fs::path>> expected = {
        {"*.js", {"/repo/web/a.js", "/repo/web/lib/a.js", "/repo/web/lib/x/a.js"}},
        {"lib/*.js", {"/repo/web/lib/a.js"}},
        {"./*.js", {"/repo/web/a.js"}},
        {"/lib/**", {"/repo/web/lib/a.js", "/repo/web/lib/x/a.js"}},
        {"*.{ts,tsx}", {"/repo/web/b.tsx", "/repo/web/c.ts"}},
    };
    EXPECT_EQ(files, expected);
    // Configuration order, patterns that matched nothing left out.
    std::vector<std::string> order;
    for (const MatchedTask& task : *tasks) {
        order.push_back(task.pattern);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"*.js", "lib/*.js", "./*.js", "/lib/**", "*.{ts,tsx}"}));
}

TEST(BuildTasks, NothingMatchedIsAnEmptyList) {
    // No path matches: the result is a success with no tasks, not an error.
    auto tasks = build(table_of({entry("*.rs", {"fmt"})}), ".frondelle.yml", {"a.js", "b/c.py"});
    ASSERT_TRUE(tasks) << tasks.error().to_string();
    EXPECT_TRUE(tasks->empty());
}

TEST(BuildTasks, RejectsInvalidTables) {
    struct Case {
        const char* name;
        TaskTable table;
        const char* error;
    };
    // Each case runs against the one file a.js, and the expected text is the whole message with
    // its position. The glob cases name the written pattern first and the derived glob in the
    // cause.
    const Case cases[] = {
        {"empty", table_of({}), "invalid config /repo/.frondelle.yml: no patterns configured"},
        {"empty pattern", table_of({entry("", {"x"})}),
         "invalid config /repo/.frondelle.yml:1:1: pattern \"\" matches nothing"},
        {"slash", table_of({entry("/", {"x"})}),
         "invalid config /repo/.frondelle.yml:1:1: pattern \"/\" matches nothing"},
        // validation of every entry comes before any glob is compiled
        {"dot slash before a broken glob", table_of({entry("[", {"x"}), entry("./", {"x"})}),
         "invalid config /repo/.frondelle.yml:1:1: pattern \"./\" matches nothing"},
        {"no commands", table_of({entry("*.js", {})}),
         "invalid config /repo/.frondelle.yml:1:1: pattern \"*.js\" has no commands"},
        {"unclosed quote", table_of({entry("*.js", {"lint \"--fix"})}),
         "invalid config /repo/.frondelle.yml:1:9: invalid command in pattern \"*.js\": missing closing quote"},
        {"empty command", table_of({entry("*.js", {"ok", "  "})}),
         "invalid config /repo/.frondelle.yml:1:10: empty command in pattern \"*.js\""},
        {"comment only", table_of({entry("*.js", {"# nothing"})}),
         "invalid config /repo/.frondelle.yml:1:9: empty command in pattern \"*.js\""},
        {"empty program", table_of({entry("*.js", {"'' --fix"})}),
         "invalid config /repo/.frondelle.yml:1:9: empty command in pattern \"*.js\""},
        {"NUL in command", table_of({entry("*.js", {std::string("lint\0x", 6)})}),
         "invalid config /repo/.frondelle.yml:1:9: invalid command in pattern \"*.js\": command line contains a "
         "NUL character"},
        {"unclosed class", table_of({entry("*.js", {"x"}), entry("src/*.[jt]s[", {"x"})}),
         "invalid glob pattern 'src/*.[jt]s[' in /repo/.frondelle.yml:1:1: error parsing glob 'src/*.[jt]s[': "
         "unclosed character class; missing ']'"},
        {"derived glob named in the cause", table_of({entry("*.{a,b", {"x"})}),
         "invalid glob pattern '*.{a,b' in /repo/.frondelle.yml:1:1: error parsing glob '**/*.{a,b': unclosed "
         "alternate group; missing '}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tasks = build(c.table, ".frondelle.yml", {"a.js"});
        ASSERT_FALSE(tasks);
        EXPECT_EQ(tasks.error().to_string(), c.error);
        // The kind of error is inferred from the message prefix: glob failures must be InvalidGlob
        // and all others Invalid.
        const bool glob = std::string_view(c.error).starts_with("invalid glob");
        EXPECT_TRUE(tasks.error().is(glob ? ConfigError::InvalidGlob : ConfigError::Invalid));
    }
}

TEST(BuildTasks, CheckingATableReportsEveryProblemNotOnlyTheFirst) {
    // Three of the four entries are broken in different ways; *.js is valid and adds nothing.
    const TaskTable table = table_of({
        entry("*.js", {"lint"}),
        entry("*.md", {}),
        entry("[a", {"x"}),
        entry("*.py", {"ok", "'open"}),
    });
    std::vector<std::string> errors;
    for (const util::Error& error : check_table(table, work_dir / ".frondelle.yml")) {
        errors.push_back(error.to_string());
    }
    // Problems come in entry order, one per broken entry. The *.py problem is at column 10 because
    // 'open is its second command.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "invalid config /repo/.frondelle.yml:1:1: pattern \"*.md\" has no commands",
                          "invalid glob pattern '[a' in /repo/.frondelle.yml:1:1: error parsing glob '**/[a': "
                          "unclosed character class; missing ']'",
                          "invalid config /repo/.frondelle.yml:1:10: invalid command in pattern \"*.py\": missing "
                          "closing quote",
                      }));
    EXPECT_TRUE(check_table(table_of({entry("*.js", {"lint"})}), work_dir / ".frondelle.yml").empty());
}

TEST(BuildTasks, ListsThePatternsThatMatchedNothing) {
    std::vector<std::string> unmatched;
    // Called directly so that the unmatched list can be passed, which the build helper does not
    // do.
    auto tasks = build_tasks(table_of({entry("*.jss", {"a"}), entry("*.js", {"b"}), entry("*.md", {"c"})}),
                             ".frondelle.yml", work_dir / ".frondelle.yml", {"a.js"}, work_dir, &unmatched);
    ASSERT_TRUE(tasks) << tasks.error().to_string();
    ASSERT_EQ(tasks->size(), 1u);
    // The unmatched patterns keep table order and skip the one that matched.
    EXPECT_EQ(unmatched, (std::vector<std::string>{"*.jss", "*.md"}));
}

}  // namespace
}  // namespace config
