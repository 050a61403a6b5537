#pragma once

#include "report/display.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace runner {

// One process to run: `argv[0]` is the program to start, the rest its arguments.
struct ChunkRequest {
    std::vector<std::string> argv;
    std::filesystem::path working_dir;
    std::vector<std::string> environment;  // "NAME=value", exactly what the process gets
};

// How one chunk ended: COMPLETED, CANCELLED or FAILED, and everything the process wrote (stdout
// and stderr merged, byte for byte) followed by our own note on a failure.
struct ChunkOutcome {
    report::LineState state = report::LineState::COMPLETED;
    std::string output;
};

// The seam between scheduling and the operating system, so that scheduling tests can replace
// the processes by a fake.
class Launcher {
public:
    virtual ~Launcher() = default;

    // The file that running `word` would start (see resolve_program). Blocking.
    virtual std::string resolve(const std::string& word, const std::filesystem::path& working_dir,
                                const std::optional<std::string>& search_path) = 0;

    // Runs one chunk to its end: the output pipe closed and the process reaped. When `cancel` is
    // requested meanwhile, the process and everything it started are terminated. Blocking.
    virtual ChunkOutcome run_chunk(const ChunkRequest& request, std::stop_token cancel) = 0;
};

// The real thing: processes started in a process group of their own (see process_posix.cpp).
Launcher& system_launcher();

}  // namespace runner
