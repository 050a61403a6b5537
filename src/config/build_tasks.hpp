#pragma once

#include "config/task_plan.hpp"
#include "config/task_table.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace config {

// Validates `table` (read from `config_path`, relative to the work tree, whose full path
// `config_full_path` names it in messages), turns each command line into a program and its
// arguments, and matches `paths` (work-tree-relative, the files this configuration governs)
// against every pattern, each relative to the configuration's directory. Returns one MatchedTask
// per pattern that matched, in file order; patterns matching nothing are left out, and appended
// to `unmatched` when it is given. Every pattern and command is checked before any glob is
// compiled, so a broken command is reported even when a later pattern is also broken.
util::Result<std::vector<MatchedTask>> build_tasks(const TaskTable& table, const std::filesystem::path& config_path,
                                                   const std::filesystem::path& config_full_path,
                                                   const std::vector<std::filesystem::path>& paths,
                                                   const std::filesystem::path& work_dir,
                                                   std::vector<std::string>* unmatched = nullptr);

// Every problem of `table` rather than the first: each pattern and its commands checked as
// build_tasks checks them, and each pattern's glob compiled. Empty for a valid configuration.
std::vector<util::Error> check_table(const TaskTable& table, const std::filesystem::path& config_full_path);

}  // namespace config
