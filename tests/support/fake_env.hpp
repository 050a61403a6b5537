#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// An environment made of exactly `vars`, for code that reads variables through a lookup function
// (such as the display's `DisplayOptions::getenv`): nullopt for every other name.
inline std::function<std::optional<std::string>(std::string_view)> env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

}  // namespace test_support
