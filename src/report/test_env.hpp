#pragma once

#include "report/style.hpp"

#include <map>
#include <string>

namespace report::testing {

// An environment made of exactly `vars`, for DisplayOptions::getenv.
inline GetEnv env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

}  // namespace report::testing
