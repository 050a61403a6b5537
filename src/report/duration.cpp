/*
 * Formats an elapsed time by rounding half up in stages: to milliseconds, then tenths of a second,
 * then whole seconds, then minutes with zero-padded seconds; negative input counts as zero.
 */
#include "report/duration.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace report {

std::string format_duration(std::chrono::nanoseconds elapsed) {
    const long long ms = (std::max<long long>(elapsed.count(), 0) + 500'000) / 1'000'000;
    if (ms < 1000) {
        return fmt::format("{}ms", ms);
    }
    // Rounds from the milliseconds value, e.g. 9'950ms gives 100 tenths, falls through, and
    // becomes "10s".
    const long long tenths = (ms + 50) / 100;
    if (tenths < 100) {
        return fmt::format("{}.{}s", tenths / 10, tenths % 10);
    }
    const long long seconds = (ms + 500) / 1000;
    if (seconds < 60) {
        return fmt::format("{}s", seconds);
    }
    return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

}  // namespace report
