/*
 * Builds the util::Error values that end a run, each tagged with a RunError code and a fixed
 * message; only the runtime error wraps a cause.
 */
#include "runner/run_error.hpp"

#include <fmt/format.h>

namespace runner {

util::Error run_error_runtime(util::Error cause) {
    return util::Error(RunError::Runtime, "failed to create async runtime", std::move(cause));
}

util::Error run_error_failed() {
    return util::Error(RunError::Failed, "failed");
}

util::Error run_error_cancelled() {
    return util::Error(RunError::Cancelled, "cancelled");
}

util::Error run_error_panicked(std::size_t task_id, const std::string& message) {
    // An empty message, as passed when a panic carries no text, gets the shorter form.
    if (message.empty()) {
        return util::Error(RunError::Panicked, fmt::format("task {} panicked", task_id));
    }
    return util::Error(RunError::Panicked, fmt::format("task {} panicked with message \"{}\"", task_id, message));
}

}  // namespace runner
