/*
 * Tests check_configs end to end against a temporary work tree. It writes configuration files into
 * several directories and checks them with an unordered, duplicated directory list. Each result is
 * flattened into one line: the configuration path, its problems with the temporary root replaced
 * by "<root>", and its ignored names. The lines are then compared with the expected ones.
 */
#include "config/check.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace config {
namespace {

namespace fs = std::filesystem;

TEST(CheckConfigs, ReportsEveryProblemOfEveryConfigurationFound) {
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    const auto write = [&](const fs::path& rel, std::string_view content) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    };
    write(".frondelle.yml", "'*.js': eslint\n");
    write("a/.frondelle.yml", "'*.md': x\n'*.txt': {comand: y}\n");
    write("b/.frondelle.json", R"({"*.md": "x"})");
    write("b/.frondelle.json5", "{ broken");  // never read: the JSON file comes first
    // Holds three separate faults: a pattern with no commands, an unclosed class, and a missing
    // closing quote. All three are expected in the report, not just the first.
    write("c/.frondelle.yaml", "'*.md':\n'[a': x\n'*.py': \"lint 'x\"\n");
    write("d/file.txt", "no configuration here\n");

    // Each configuration is expected once and sorted, even though "a" is listed twice and the
    // order is scrambled. "d" is expected to be absent because it holds no configuration file.
    const auto checks = check_configs({"d", "c", "b", "a", "", "a"}, root);
    std::vector<std::string> seen;
    for (const ConfigCheck& check : checks) {
        std::string line = check.config_path.string() + ":";
        for (const util::Error& problem : check.problems) {
            std::string text = problem.to_string();
            // Each expected message names the absolute root once, so only its first occurrence is
            // replaced.
            text.replace(text.find(root.string()), root.string().size(), "<root>");
            line += " [" + text + "]";
        }
        for (const fs::path& ignored : check.ignored) {
            line += " ignored " + ignored.string();
        }
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        ".frondelle.yml:",
                        "a/.frondelle.yml: [failed to parse <root>/a/.frondelle.yml:2:11: pattern \"*.txt\": unknown "
                        "key \"comand\" (expected command, pass_filenames)]",
                        "b/.frondelle.json: ignored b/.frondelle.json5",
                        "c/.frondelle.yaml: [invalid config <root>/c/.frondelle.yaml:1:1: pattern \"*.md\" has no "
                        "commands] [invalid glob pattern '[a' in <root>/c/.frondelle.yaml:2:1: error parsing glob "
                        "'**/[a': unclosed character class; missing ']'] [invalid config "
                        "<root>/c/.frondelle.yaml:3:9: invalid command in pattern \"*.py\": missing closing quote]",
                    }));
}

}  // namespace
}  // namespace config
