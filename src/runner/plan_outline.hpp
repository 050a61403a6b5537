#pragma once

#include "config/task_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// One line of a plan's outline: its depth (0 for a configuration file), its text and a detail
// shown after it.
struct OutlineEntry {
    unsigned depth = 0;
    std::string text;
    std::string detail;
};

struct OutlineOptions {
    std::uint64_t max_arg_length = 0;      // 0: detected, as a run does
    std::vector<std::string> environment;  // ours, "NAME=value"; the children's is derived as a run does
    std::optional<std::string> path;       // our PATH
};

// What a run of `plan` would do, without doing any of it: for each configuration, each pattern
// with its files and the patterns it waits for (those of the same configuration that used one of
// its files last), each command with the program it would start (or where that was looked for in
// vain) and the chunks it would run, with their files relative to `work_dir`. The patterns of
// `unmatched` are listed as matching nothing, after the others of their configuration;
// configurations with nothing but unmatched patterns are included, in plan order.
std::vector<OutlineEntry> outline_plan(const config::TaskPlan& plan,
                                       const std::vector<config::UnmatchedPatterns>& unmatched,
                                       const std::filesystem::path& work_dir, const OutlineOptions& options);

}  // namespace runner
