#pragma once

#include "config/task_plan.hpp"
#include "config/task_table.hpp"
#include "util/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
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
// nearest directory above it, up to `work_dir`, the absolute root of the work tree (see
// config_file_in: no link is followed). Each
// configuration found is read and parsed once, validated, and matched against the paths it
// governs. Files without a configuration take no part. The plan lists configurations whose
// patterns matched something, ordered by path component by component; the first error met in
// that order ends the load.
//
// When `unmatched` is given, it receives the patterns that matched none of the files their
// configuration governs, so that a typo in a pattern can be shown.
util::Result<TaskPlan> load_task_plan(const std::vector<std::filesystem::path>& paths,
                                      const std::filesystem::path& work_dir,
                                      std::vector<UnmatchedPatterns>* unmatched = nullptr);

// The configuration file of directory `dir` (work-tree-relative) itself, not looking above it:
// the first of the names present there as a regular file, or nullopt. No symbolic link is
// followed: a directory reached through one has no configuration file, and a configuration name
// that is a link is a Read error (skipping it would hand its files to a configuration above). A
// name that cannot be examined for another reason than its absence is a Read error too.
util::Result<std::optional<ConfigFileName>> config_file_in(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& dir);

// Reads and parses the configuration file `config_path` (work-tree-relative) into its table, not
// yet validated, reaching it without following a symbolic link. Errors, naming the file in full:
// Read, ParseYaml, ParseJson.
util::Result<TaskTable> read_config(const std::filesystem::path& work_dir, const std::filesystem::path& config_path,
                                    ConfigFormat format);

}  // namespace config
