#pragma once

#include "config/value.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// What went wrong while finding, reading, parsing or validating a configuration file.
enum class ConfigError {
    InvalidGlob,  // "invalid glob pattern '{pattern}' in {place}", cause: the glob compiler's error
    Read,         // "failed to read {place}", cause: the system or decoding error
    ParseYaml,    // "failed to parse {place}", cause: the YAML reader's error
    ParseJson,    // "failed to parse {place}", cause: the JSON5 reader's error
    Invalid,      // "invalid config {place}: {message}", cause when there is one
};

// A place in a configuration file as editors and compilers write it: "path:line:column", or the
// full path alone when the position is unknown.
std::string place(const std::filesystem::path& path, Position position);

// Builders for each kind, so the fixed messages live in one place. `path` is always the full
// path of the configuration file; `position` the place in it that the error is about.
util::Error invalid_glob_error(std::string_view pattern, const std::filesystem::path& path, Position position,
                               util::Error cause);
util::Error read_error(const std::filesystem::path& path, util::Error cause);
util::Error read_error(const std::filesystem::path& path, const Problem& problem);
util::Error parse_yaml_error(const std::filesystem::path& path, const Problem& problem);
util::Error parse_json_error(const std::filesystem::path& path, const Problem& problem);
util::Error invalid_config_error(const std::filesystem::path& path, Position position, std::string_view message,
                                 std::optional<util::Error> cause = std::nullopt);

}  // namespace config
