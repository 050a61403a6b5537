#pragma once

#include "config/task_plan.hpp"
#include "report/display.hpp"
#include "runner/launcher.hpp"
#include "util/interrupt.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace runner {

// How one pattern of a plan went, for a run's summary.
struct PatternResult {
    report::LineState state = report::LineState::PENDING;
    // From its start to its end; none when it never started (cancelled before its turn).
    std::optional<std::chrono::nanoseconds> duration;
    std::size_t failed_commands = 0;  // commands that ended FAILED (not cancelled ones)
};

struct RunOptions {
    // How many patterns may run commands at once; 0 means no bound. Values above max_permits
    // (scheduler.hpp) are capped to it.
    std::uint64_t concurrent = 0;
    bool continue_on_error = false;
    std::uint64_t max_arg_length = 0;  // 0: detect
    // When set, filled with one result per pattern, in plan order.
    std::vector<PatternResult>* results = nullptr;
    // Where what the commands print goes beyond a few MiB, until it is shown or dropped; empty:
    // everything stays in memory.
    std::filesystem::path spill_dir = {};
};

// Runs every pattern of `plan`, showing one line per configuration file, pattern, command and
// chunk under `parent`. Returns once every task and process has ended. Patterns of one
// configuration that share a file run one after the other in configuration order; the others
// run at once, at most `concurrent` of them, given their turns in plan order. A failed command
// cancels everything unfinished unless `continue_on_error`; requesting `ctrl_c` cancels
// everything. The scheduling happens on the calling thread, in one event loop; only the blocking
// program lookups and process starts run on a fixed few worker threads.
//
// Returns success, or RunError::Runtime when the loop's resources could not be set up (before
// anything runs), else RunError::Panicked when a task failed unexpectedly, else
// RunError::Cancelled when `ctrl_c` was requested, else RunError::Failed when a command failed.
util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, const util::Interrupt& ctrl_c);

// The same with processes started through `launcher`.
util::Result<void> run_tasks(const config::TaskPlan& plan, const std::filesystem::path& work_dir,
                             const RunOptions& options, const report::Line& parent, const util::Interrupt& ctrl_c,
                             Launcher& launcher);

}  // namespace runner
