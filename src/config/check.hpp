#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <vector>

namespace config {

// The verdict on one configuration file.
struct ConfigCheck {
    std::filesystem::path config_path;  // work-tree-relative
    std::vector<util::Error> problems;  // every problem found; empty when the file is valid
    // Other configuration names present in the same directory, which a run never reads because
    // this file comes first.
    std::vector<std::filesystem::path> ignored;
};

// Checks the configuration file of each directory in `dirs` (work-tree-relative; the empty path
// is the root) as a run would find, read and validate it, compiling every pattern's glob, and
// reporting every problem rather than the first of each file. Directories without a
// configuration file are left out. The result is ordered by configuration path, component by
// component, as a run's plan is.
std::vector<ConfigCheck> check_configs(const std::vector<std::filesystem::path>& dirs,
                                       const std::filesystem::path& work_dir);

}  // namespace config
