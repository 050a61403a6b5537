#pragma once

#include <map>
#include <sstream>
#include <string>

namespace test_support {

// The program that describes the process it runs in (tests/support/probe.cpp).
inline const char* probe_program() {
    return FRONDELLE_PROBE;
}

// The probe's output, by key.
inline std::map<std::string, std::string> parse_probe(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return values;
}

}  // namespace test_support
