#include "config/config_error.hpp"

#include <fmt/format.h>

namespace config {

util::Error invalid_glob_error(std::string_view pattern, util::Error cause) {
    return util::Error(ConfigError::InvalidGlob, fmt::format("invalid glob pattern '{}'", pattern),
                       std::move(cause));
}

util::Error read_error(const std::filesystem::path& path, util::Error cause) {
    return util::Error(ConfigError::Read, fmt::format("failed to read {}", path.string()), std::move(cause));
}

util::Error parse_yaml_error(const std::filesystem::path& path, util::Error cause) {
    return util::Error(ConfigError::ParseYaml, fmt::format("failed to parse {}", path.string()),
                       std::move(cause));
}

util::Error parse_json_error(const std::filesystem::path& path, util::Error cause) {
    return util::Error(ConfigError::ParseJson, fmt::format("failed to parse {}", path.string()),
                       std::move(cause));
}

util::Error invalid_config_error(const std::filesystem::path& path, std::string_view message,
                                 std::optional<util::Error> cause) {
    return util::Error(ConfigError::Invalid, fmt::format("invalid config {}: {}", path.string(), message),
                       std::move(cause));
}

}  // namespace config
