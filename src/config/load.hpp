#pragma once

#include "config/task_plan.hpp"
#include "util/result.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace config {

enum class ConfigFormat { Yaml, Json5 };

struct ConfigFileName {
    std::string_view name;
    ConfigFormat format;
};

// The configuration file names, in the order they are tried in each directory.
inline constexpr std::array<ConfigFileName, 5> config_file_names{{
    {".frondelle.yml", ConfigFormat::Yaml},
    {".frondelle.yaml", ConfigFormat::Yaml},
    {".frondelle.json", ConfigFormat::Json5},
    {".frondelle.jsonc", ConfigFormat::Json5},
    {".frondelle.json5", ConfigFormat::Json5},
}};

// Finds the configuration governing each of `paths` (work-tree-relative file paths): the first
// configuration file name present as a regular file in the file's own directory, else in the
// nearest directory above it, up to `work_dir`, the absolute root of the work tree. Each
// configuration found is read and parsed once, validated, and matched against the paths it
// governs. Files without a configuration take no part. The plan lists configurations whose
// patterns matched something, ordered by path component by component; the first error met in
// that order ends the load.
util::Result<TaskPlan> load_task_plan(const std::vector<std::filesystem::path>& paths,
                                      const std::filesystem::path& work_dir);

}  // namespace config
