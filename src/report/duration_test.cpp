/*
 * Checks format_duration on boundary cases: each pair sits just either side of a rounding step,
 * plus hours folding into minutes and a negative value clamped to zero.
 */
#include "report/duration.hpp"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(FormatDuration, RoundsToWhatAGlanceCompares) {
    using namespace std::chrono_literals;
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0ns, "0ms"},           {400us, "0ms"},        {45ms, "45ms"},      {999'400us, "999ms"},
        {999'600us, "1.0s"},    {1'249ms, "1.2s"},     {1'250ms, "1.3s"},   {9'949ms, "9.9s"},
        {9'950ms, "10s"},       {59'499ms, "59s"},     {59'500ms, "1m 00s"}, {125s, "2m 05s"},
        {2h + 3s, "120m 03s"},  {-5ms, "0ms"},
    };
    for (const auto& [elapsed, text] : cases) {
        // The streamed nanosecond count identifies which case failed.
        EXPECT_EQ(format_duration(elapsed), text) << elapsed.count();
    }
}

}  // namespace
}  // namespace report
