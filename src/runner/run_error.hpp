#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <string>

namespace runner {

// Outcomes of the task run itself, as opposed to repository or configuration failures.
enum class RunError : std::uint8_t { Runtime, Failed, Cancelled, Panicked };

util::Error run_error_runtime(util::Error cause);  // "failed to create async runtime"
util::Error run_error_failed();                    // "failed"
util::Error run_error_cancelled();                 // "cancelled"
// "task {} panicked with message \"{}\"", or "task {} panicked" without a message.
util::Error run_error_panicked(std::size_t task_id, const std::string& message);

}  // namespace runner
