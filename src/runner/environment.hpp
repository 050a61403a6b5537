#pragma once

#include <optional>
#include <string>
#include <vector>

namespace runner {

// `environment` with PATH set to `search_path` when that is present.
std::vector<std::string> child_environment(const std::vector<std::string>& environment,
                                           const std::optional<std::string>& search_path);

// The process's environment as "NAME=value" strings.
std::vector<std::string> current_environment();

}  // namespace runner
