#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace config {

// One validated command of a pattern.
struct TaskCommand {
    std::string text;               // the command line as written
    std::string program;            // first word, never empty
    std::vector<std::string> args;  // the remaining words
    bool pass_filenames = true;
};

// One pattern of a configuration file that matched at least one file.
struct MatchedTask {
    std::string pattern;                       // as written in the file
    std::vector<TaskCommand> commands;         // file order, never empty
    std::vector<std::filesystem::path> files;  // absolute: work tree root / repository path
    std::filesystem::path working_dir;         // work tree root / the configuration's directory
};

// The matched tasks of one configuration file.
struct ConfigTasks {
    std::filesystem::path config_path;  // relative to the work tree root, e.g. "web/.frondelle.yml"
    std::vector<MatchedTask> tasks;     // configuration order, never empty
};

// The patterns of one configuration that matched none of the files it governs, in file order.
struct UnmatchedPatterns {
    std::filesystem::path config_path;
    std::vector<std::string> patterns;
};

// Every configuration file with at least one matched pattern, ordered by configuration path
// component by component (the root's file first, then "a/...", "a/b/...", "b/...").
using TaskPlan = std::vector<ConfigTasks>;

}  // namespace config
