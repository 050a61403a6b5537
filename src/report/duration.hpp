#pragma once

#include <chrono>
#include <string>

namespace report {

// A duration as a status line shows it, rounded to what a person compares at a glance: "45ms"
// below a second, "1.2s" below ten seconds, "12s" below a minute, "2m 05s" beyond.
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace report
