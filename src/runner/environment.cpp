/*
 * Builds the environment for child processes: a copy of the process's own NAME=value entries, with
 * every PATH entry replaced by one set to the search path when one is given.
 */
#include "runner/environment.hpp"

extern char** environ;

namespace runner {

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<std::string> child_environment(const std::vector<std::string>& environment,
                                           const std::optional<std::string>& search_path) {
    if (!search_path) {
        return environment;
    }
    std::vector<std::string> result;
    result.reserve(environment.size() + 1);
    for (const std::string& entry : environment) {
        // The "=" in the prefix means only PATH itself matches, not longer names that start with
        // PATH.
        if (!entry.starts_with("PATH=")) {
            result.push_back(entry);
        }
    }
    result.push_back("PATH=" + *search_path);
    return result;
}

}  // namespace runner
