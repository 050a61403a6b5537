#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// What went wrong while finding, reading, parsing or validating a configuration file.
enum class ConfigError {
    InvalidGlob,  // "invalid glob pattern '{pattern}'", cause: the glob compiler's error
    Read,         // "failed to read {path}", cause: the system or decoding error
    ParseYaml,    // "failed to parse {path}", cause: the YAML reader's error
    ParseJson,    // "failed to parse {path}", cause: the JSON5 reader's error
    Invalid,      // "invalid config {path}: {message}", cause when there is one
};

// Builders for each kind, so the fixed messages live in one place. `path` is always the full
// path of the configuration file.
util::Error invalid_glob_error(std::string_view pattern, util::Error cause);
util::Error read_error(const std::filesystem::path& path, util::Error cause);
util::Error parse_yaml_error(const std::filesystem::path& path, util::Error cause);
util::Error parse_json_error(const std::filesystem::path& path, util::Error cause);
util::Error invalid_config_error(const std::filesystem::path& path, std::string_view message,
                                 std::optional<util::Error> cause = std::nullopt);

}  // namespace config
