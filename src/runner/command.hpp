#pragma once

#include "config/task_plan.hpp"
#include "report/display.hpp"
#include "runner/launcher.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace runner {

// Everything a command of one pattern needs besides the command itself.
struct CommandContext {
    const std::vector<std::filesystem::path>& files;  // absolute, in order
    const std::filesystem::path& working_dir;
    const std::optional<std::string>& search_path;    // nullopt: the child keeps our PATH
    const std::vector<std::string>& environment;      // our environment as "NAME=value"
    std::uint64_t max_arg_length = 0;                 // 0: detect
    bool continue_on_error = false;
    mutable std::stop_source run_token;               // requested on a failure unless continuing
    Launcher& launcher;
};

// Runs `command` on the context's files in as many chunks as the command-line limit needs, one
// process after another, under `line` (one "chunk i/n" line per chunk when there are several).
// Returns the command's final state (COMPLETED, CANCELLED or FAILED), which `line` also shows.
// Called only while the run is not cancelled.
report::LineState run_command(const config::TaskCommand& command, const report::Line& line, const CommandContext& context);

// `environment` with PATH set to `search_path` when that is present.
std::vector<std::string> child_environment(const std::vector<std::string>& environment,
                                           const std::optional<std::string>& search_path);

// The process's environment as "NAME=value" strings.
std::vector<std::string> current_environment();

// "1 file", "2 files".
std::string file_count_detail(std::size_t count);

}  // namespace runner
