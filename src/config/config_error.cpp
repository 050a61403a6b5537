/*
 * Builds configuration errors. Each builder wraps a cause under one ConfigError kind with a fixed
 * message, and place() supplies the location, adding line and column when they are known. A
 * reader's Problem is split: its position goes into the message and its text becomes a plain cause
 * error.
 */
#include "config/config_error.hpp"

#include "util/shown.hpp"

#include <fmt/format.h>

namespace config {

std::string place(const std::filesystem::path& path, Position position) {
    // A line of 0 marks an unknown position, so only the quoted path is returned.
    if (position.line == 0) {
        return util::quote_path(path.string());
    }
    return fmt::format("{}:{}:{}", util::quote_path(path.string()), position.line, position.column);
}

util::Error invalid_glob_error(std::string_view pattern, const std::filesystem::path& path, Position position,
                               util::Error cause) {
    return util::Error(ConfigError::InvalidGlob,
                       fmt::format("invalid glob pattern '{}' in {}", util::clipped(pattern), place(path, position)),
                       std::move(cause));
}

// This overload keeps the given cause whole and names the file with no position.
util::Error read_error(const std::filesystem::path& path, util::Error cause) {
    return util::Error(ConfigError::Read, fmt::format("failed to read {}", util::quote_path(path.string())),
                       std::move(cause));
}

// The problem's position goes into the message, and its text becomes a cause with no kind of its
// own.
util::Error read_error(const std::filesystem::path& path, const Problem& problem) {
    return util::Error(ConfigError::Read, fmt::format("failed to read {}", place(path, problem.position)),
                       util::Error(problem.message));
}

util::Error parse_yaml_error(const std::filesystem::path& path, const Problem& problem) {
    return util::Error(ConfigError::ParseYaml, fmt::format("failed to parse {}", place(path, problem.position)),
                       util::Error(problem.message));
}

util::Error parse_json_error(const std::filesystem::path& path, const Problem& problem) {
    return util::Error(ConfigError::ParseJson, fmt::format("failed to parse {}", place(path, problem.position)),
                       util::Error(problem.message));
}

// The cause is optional, unlike the other builders, and the message follows the place after a
// colon.
util::Error invalid_config_error(const std::filesystem::path& path, Position position, std::string_view message,
                                 std::optional<util::Error> cause) {
    return util::Error(ConfigError::Invalid,
                       fmt::format("invalid config {}: {}", place(path, position), message), std::move(cause));
}

}  // namespace config
