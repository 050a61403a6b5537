#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int status = -1;          // exit code, or 128 + signal number
    std::string out;          // standard output
    std::string err;          // standard error
};

struct ProcessOptions {
    std::filesystem::path cwd;
    // Variables set (value) or removed (nullopt) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;        // written to standard input
};

// Runs `argv` (argv[0] searched on PATH) and collects its output and exit status.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace test_support
