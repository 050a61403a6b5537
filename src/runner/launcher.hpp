#pragma once

#include "report/display.hpp"
#include "util/spool.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// One process to run: `argv[0]` is the program to start, the rest its arguments.
struct ChunkRequest {
    std::vector<std::string> argv;
    std::filesystem::path working_dir;
    // "NAME=value", exactly what the process gets; shared by every chunk of a directory.
    std::shared_ptr<const std::vector<std::string>> environment;
};

// How one chunk ended: COMPLETED, CANCELLED or FAILED, and everything the process wrote (stdout
// and stderr merged, byte for byte) followed by our own note on a failure; what does not fit the
// spool's memory budget is kept in its file.
struct ChunkOutcome {
    report::LineState state = report::LineState::COMPLETED;
    util::SpoolBuffer output;
};

// What a launcher reports from wait(): a program looked up, or a chunk ended.
struct LaunchEvent {
    enum class Kind { Resolved, Ended };
    Kind kind = Kind::Ended;
    std::size_t slot = 0;
    std::string program;   // Resolved: the file to start, or the word itself when none was found
    // Resolved: for a word without a "/" that was found nowhere, where it was looked for ("not
    // found in ./node_modules/.bin or PATH"); the command then fails without starting anything.
    std::optional<std::string> not_found;
    ChunkOutcome outcome;  // Ended
};

// The seam between the scheduler and the operating system, in the shape of an event loop: the
// calls that begin work return at once, and wait() reports what has finished. Work is named by a
// slot, one per pattern task, each with at most one lookup or process at a time. Scheduling
// tests replace it with a fake that plays scripted exits.
class Launcher {
public:
    virtual ~Launcher() = default;

    // Begins looking up the file that running `word` would start (see resolve_program).
    virtual void resolve(std::size_t slot, const std::string& word, const std::filesystem::path& working_dir,
                         const std::optional<std::string>& search_path) = 0;

    // Begins running one chunk. A process that cannot be started ends at once as FAILED with
    // "failed to run: {}" and the reason.
    virtual void start(std::size_t slot, const ChunkRequest& request) = 0;

    // Terminates every running chunk with all the processes it started. A chunk still running
    // then ends CANCELLED; one that had already exited keeps the state of its exit.
    virtual void terminate_all() = 0;

    // Waits until something has finished and appends it to `events`, or until `wake_fd` (when
    // not -1) becomes readable. May return with nothing new, for example after a signal.
    virtual void wait(std::vector<LaunchEvent>& events, int wake_fd) = 0;
};

}  // namespace runner
