/*
 * Tests load_task_plan against a real temporary directory tree. The fixture writes configuration
 * files under root() and loads a list of work-tree-relative paths. It renders a plan as a single
 * line and rewrites the temporary root in error text as "<root>", so expected messages are fixed
 * strings. The tests cover the nearest configuration winning and plan order by component,
 * precedence among the file names, symbolic links, empty plans, read, parse and validation errors,
 * which error wins, and the reporting of unmatched patterns.
 */
#include "config/load.hpp"

#include "config/config_error.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace config {
namespace {

namespace fs = std::filesystem;

// Each TEST_F gets a fresh fixture and so a fresh, empty TempDir.
class LoadTaskPlan : public ::testing::Test {
protected:
    const fs::path& root() const { return m_dir.path(); }

    // Parent directories are created on demand. Binary mode keeps \r and invalid UTF-8 bytes in
    // the content exactly as given, with no newline translation.
    void write(const fs::path& rel, std::string_view content) const {
        const fs::path full = root() / rel;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }

    // "config: pattern=file,file; pattern=file" for each configuration, files relative to root.
    std::string render(const TaskPlan& plan) const {
        std::string out;
        for (const ConfigTasks& config : plan) {
            // Configurations are separated by " | ", and each task prints its pattern and its
            // files turned back into root-relative form.
            out += (out.empty() ? "" : " | ") + config.config_path.string() + ":";
            for (const MatchedTask& task : config.tasks) {
                out += " " + task.pattern + "=";
                for (std::size_t i = 0; i < task.files.size(); ++i) {
                    if (i > 0) {
                        out += ',';
                    }
                    out += task.files[i].lexically_relative(root()).string();
                }
            }
        }
        return out;
    }

    util::Result<TaskPlan> load(const std::vector<fs::path>& paths) const { return load_task_plan(paths, root()); }

    // The error of a load expected to fail, with `root()` written as "<root>".
    std::string load_error(const std::vector<fs::path>& paths) const {
        // If the load wrongly succeeds, the plan is shown and an empty string is returned, so the
        // caller's comparison fails too instead of reading error() from a success.
        auto plan = load(paths);
        EXPECT_FALSE(plan) << render(*plan);
        if (plan) {
            return {};
        }
        std::string text = plan.error().to_string();
        const std::string prefix = root().string();
        // The search restarts from the beginning after each replacement, so every occurrence of
        // the root path in the message is rewritten.
        for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) {
            text.replace(at, prefix.size(), "<root>");
        }
        return text;
    }

private:
    test_support::TempDir m_dir;
};

// c/g.txt has no configuration in c/, so the root one governs it. a/d/e.txt falls to a/. The b/
// configuration only has *.rs, which matches nothing, so b/ is absent from the plan, as is the
// unmatched *.md of a/b.
TEST_F(LoadTaskPlan, NearestConfigurationGovernsAndPlanIsOrderedByComponents) {
    write(".frondelle.yml", "'*.txt': root-lint\n");
    write("a/.frondelle.json", R"({"*.txt": "a-lint"})");
    write("a/b/.frondelle.json5", "{'*.txt': 'ab-lint', '*.md': 'md'}");
    write("a-b/.frondelle.yaml", "'*.txt': dash-lint\n");
    write("b/.frondelle.jsonc", "// nothing here matches\n{\"*.rs\": \"fmt\"}");
    auto plan = load({"x.txt", "a-b/y.txt", "a/b/c.txt", "a/c.txt", "a/d/e.txt", "b/f.txt", "c/g.txt"});
    ASSERT_TRUE(plan) << plan.error().to_string();
    // "a-b" sorts after "a/..." comparing component by component, though "a-" < "a/" as text.
    EXPECT_EQ(render(*plan),
              ".frondelle.yml: *.txt=x.txt,c/g.txt | a/.frondelle.json: *.txt=a/c.txt,a/d/e.txt"
              " | a/b/.frondelle.json5: *.txt=a/b/c.txt | a-b/.frondelle.yaml: *.txt=a-b/y.txt");
    // Each task runs in the directory of its configuration, not in the root.
    EXPECT_EQ((*plan)[1].tasks[0].working_dir, root() / "a");
    EXPECT_EQ((*plan)[0].tasks[0].working_dir, root());
}

// In yaml/, .frondelle.yaml comes before .frondelle.json in the name order, so the broken JSON is
// never parsed. In dir/ and up/, .frondelle.yml is a directory, not a regular file, so it is
// passed over. dir/ then uses its .json, while up/ has nothing and falls to the root.
TEST_F(LoadTaskPlan, FirstRegularFileOfTheFiveNamesWins) {
    write("yaml/.frondelle.yaml", "'*': from-yaml\n");
    write("yaml/.frondelle.json", "{ not json");  // never read
    fs::create_directories(root() / "dir/.frondelle.yml");
    write("dir/.frondelle.json", R"({"*": "from-json"})");
    fs::create_directories(root() / "up/.frondelle.yml");
    write(".frondelle.yml", "'*': from-root\n");
    auto plan = load({"yaml/a", "dir/a", "up/b", "up/a"});
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::vector<std::string> programs;
    for (const ConfigTasks& config : *plan) {
        programs.push_back(config.config_path.string() + " " + config.tasks[0].commands[0].program);
    }
    EXPECT_EQ(programs, (std::vector<std::string>{".frondelle.yml from-root", "dir/.frondelle.json from-json",
                                                  "yaml/.frondelle.yaml from-yaml"}));
    // Within one configuration, files keep the order of the input paths: up/b before up/a.
    EXPECT_EQ(render({(*plan)[0]}), ".frondelle.yml: *=up/b,up/a");  // input order
}

// No link is followed, as git follows none to what it reads from the working tree: a directory
// reached through a link has no configuration of its own (even one that loops or leads outside),
// and a configuration name that is a link is an error rather than a file silently passed over.
TEST_F(LoadTaskPlan, NoSymbolicLinkIsFollowed) {
    // out leads outside the tree, loop points at itself, and real-link leads back to real/.
    // Entering any of them through the link fails, which the loader treats as no configuration
    // there, so all four files fall to the root configuration.
    write(".frondelle.yml", "'*': from-root\n");
    const test_support::TempDir elsewhere;
    std::ofstream(elsewhere.path() / ".frondelle.yml") << "'*': from-outside\n";
    fs::create_symlink(elsewhere.path(), root() / "out");
    fs::create_symlink("loop", root() / "loop");
    fs::create_directories(root() / "real");
    fs::create_symlink("../real", root() / "real-link");
    write("real/.frondelle.yml", "'*': from-real\n");
    auto plan = load({"loop/a", "out/a", "out/deep/b", "real-link/c"});
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(render(*plan), ".frondelle.yml: *=loop/a,out/a,out/deep/b,real-link/c");

    write("target.yml", "'*': via-link\n");
    const std::pair<const char*, const char*> links[] = {
        {"link", "../target.yml"}, {"dangling", "missing.yml"}, {"self", ".frondelle.yml"}};
    // Whether the link points at a file, at nothing or at itself, lstat sees the link before any
    // target. All three cases give the same error naming the link.
    for (const auto& [dir, target] : links) {
        SCOPED_TRACE(dir);
        fs::create_directories(root() / dir);
        fs::create_symlink(target, root() / dir / ".frondelle.yml");
        EXPECT_EQ(load_error({fs::path(dir) / "a"}),
                  "failed to read <root>/" + std::string(dir) + "/.frondelle.yml: a symbolic link, which is not followed");
        fs::remove(root() / dir / ".frondelle.yml");
    }
}

// With no configuration anywhere the plan is empty rather than an error. A configuration whose
// only pattern matches nothing is dropped from the plan the same way.
TEST_F(LoadTaskPlan, NoConfigurationOrNoMatchIsAnEmptyPlan) {
    auto none = load({"a.txt", "b/c.txt"});
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());
    write(".frondelle.yml", "'*.rs': fmt\n");
    auto unmatched = load({"a.txt", "b/c.txt"});
    ASSERT_TRUE(unmatched) << unmatched.error().to_string();
    EXPECT_TRUE(unmatched->empty());
}

TEST_F(LoadTaskPlan, ReportsReadAndParseFailuresWithTheFullPath) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        ConfigError kind;
        const char* error;
    };
    // The kind follows the stage that failed. Invalid UTF-8 is a Read error, because it is checked
    // before parsing. Task-table errors such as "unknown key" still come out as ParseJson or
    // ParseYaml, because read_config wraps them with the parse error of the file's format. Invalid
    // and InvalidGlob come from later validation.
    const Case cases[] = {
        {"invalid utf-8", ".frondelle.yml", "'*': lint\n'x': \xff\n", ConfigError::Read,
         "failed to read <root>/.frondelle.yml:2:6: invalid utf-8 sequence (byte 15)"},
        {"duplicate key", ".frondelle.yml", "'*': a\n'*': b\n", ConfigError::ParseYaml,
         "failed to parse <root>/.frondelle.yml:2:1: invalid entry: found duplicate key \"*\" (first on line 1)"},
        {"duplicate json key", ".frondelle.json", R"({"*": "a", "*": "b"})", ConfigError::ParseJson,
         "failed to parse <root>/.frondelle.json:1:12: invalid entry: found duplicate key \"*\" (first on line 1)"},
        {"two documents", ".frondelle.yaml", "'*': a\n---\n'*': b\n", ConfigError::ParseYaml,
         "failed to parse <root>/.frondelle.yaml:2:1: found a second document, expected exactly one"},
        {"trailing content", ".frondelle.jsonc", "{\"*\": \"a\"} {}", ConfigError::ParseJson,
         "failed to parse <root>/.frondelle.jsonc:1:12: trailing character '{' after the value"},
        {"empty yaml file", ".frondelle.yml", "", ConfigError::ParseYaml,
         "failed to parse <root>/.frondelle.yml: the document is empty, expected a mapping"},
        {"not a mapping", ".frondelle.yml", "- lint\n", ConfigError::ParseYaml,
         "failed to parse <root>/.frondelle.yml:1:1: expected a mapping of patterns to commands, found a list"},
        {"unknown key", ".frondelle.json5", "{'*.txt': {comand: 'x'}}", ConfigError::ParseJson,
         "failed to parse <root>/.frondelle.json5:1:12: pattern \"*.txt\": unknown key \"comand\" (expected "
         "command, pass_filenames)"},
        {"no value", ".frondelle.yml", "'*.md': x\n\"*.txt\":\n", ConfigError::Invalid,
         "invalid config <root>/.frondelle.yml:2:1: pattern \"*.txt\" has no commands"},
        {"unclosed quote", ".frondelle.yml", "'*.md': x\n\"*.txt: eslint\n\"*.js\": y\n", ConfigError::ParseYaml,
         "failed to parse <root>/.frondelle.yml:2:1: unclosed quote"},
        {"empty mapping", ".frondelle.yml", "{}\n", ConfigError::Invalid,
         "invalid config <root>/.frondelle.yml: no patterns configured"},
        {"empty object", ".frondelle.json", "{}", ConfigError::Invalid,
         "invalid config <root>/.frondelle.json: no patterns configured"},
        {"bad glob", ".frondelle.yml", "'*': x\n'[a': x\n", ConfigError::InvalidGlob,
         "invalid glob pattern '[a' in <root>/.frondelle.yml:2:1: error parsing glob '**/[a': unclosed character "
         "class; missing ']'"},
        {"bad command", ".frondelle.yml", "'*': \"lint 'x\"\n", ConfigError::Invalid,
         "invalid config <root>/.frondelle.yml:1:6: invalid command in pattern \"*\": missing closing quote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every root configuration name is removed first. Otherwise a .frondelle.yml left by an
        // earlier case would win over a later case's .json file.
        for (const auto& name : config_file_names) {
            fs::remove(root() / name.name);
        }
        write(c.file, c.content);
        EXPECT_EQ(load_error({"a.txt"}), c.error);
        // load_error() returns only text, so the load is repeated to check the error kind.
        auto plan = load({"a.txt"});
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().is(c.kind));
    }
}

TEST_F(LoadTaskPlan, AnUnreadableConfigurationStopsTheLoad) {
    // A process running as root ignores file permissions, so the failure could not be provoked.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not apply to root";
    }
    write("locked/.frondelle.yml", "'*': lint\n");
    // With no permissions the open fails, and the loader reports it as a Read error carrying the
    // system's message.
    fs::permissions(root() / "locked/.frondelle.yml", fs::perms::none);
    EXPECT_EQ(load_error({"locked/a.txt"}), "failed to read <root>/locked/.frondelle.yml: Permission denied");
    fs::permissions(root() / "locked/.frondelle.yml", fs::perms::owner_all);
}

// b/x comes first in the input, but a/'s configuration comes first in plan order, so a/'s error is
// the one reported. c/'s configuration governs no selected file, so it is never read.
TEST_F(LoadTaskPlan, FirstErrorInPlanOrderWinsAndUngovernedFilesAreNeverRead) {
    write("a/.frondelle.yml", "{}\n");
    write("b/.frondelle.yml", "'[': x\n");
    write("c/.frondelle.yml", "not: [valid\n");  // governs no selected file
    EXPECT_EQ(load_error({"b/x", "a/x"}), "invalid config <root>/a/.frondelle.yml: no patterns configured");
}

TEST_F(LoadTaskPlan, ListsUnmatchedPatternsOnRequest) {
    write(".frondelle.yml", "'*.jss': a\n'*.js': b\n");
    write("docs/.frondelle.yml", "'*.rst': c\n");
    std::vector<UnmatchedPatterns> unmatched;
    // With an output vector given, unmatched patterns are collected per configuration in plan
    // order. docs/ contributes no task and so is absent from the plan, yet its *.rst still appears
    // in the unmatched list.
    auto plan = load_task_plan({"a.js", "docs/x.md"}, root(), &unmatched);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(render(*plan), ".frondelle.yml: *.js=a.js");
    ASSERT_EQ(unmatched.size(), 2u);
    EXPECT_EQ(unmatched[0].config_path, ".frondelle.yml");
    EXPECT_EQ(unmatched[0].patterns, std::vector<std::string>{"*.jss"});
    EXPECT_EQ(unmatched[1].config_path, "docs/.frondelle.yml");
    EXPECT_EQ(unmatched[1].patterns, std::vector<std::string>{"*.rst"});
}

}  // namespace
}  // namespace config
