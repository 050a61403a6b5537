#include "report/frame_writer.hpp"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(FrameWriter, RewritesThePreviousBlockInPlace) {
    FrameWriter writer;
    EXPECT_EQ(writer.redraw({"a", "b"}), "\ra\x1b[K\nb\x1b[K\n\x1b[J");
    // Unchanged frames cost nothing.
    EXPECT_EQ(writer.redraw({"a", "b"}), "");
    // A shorter frame goes back up over both rows and clears the one left below.
    EXPECT_EQ(writer.redraw({"c"}), "\x1b[2A\rc\x1b[K\n\x1b[J");
    EXPECT_EQ(writer.redraw({}), "\x1b[1A\r\x1b[J");
    // From an empty block there is no row to go up to: "CSI 0 A" would move one row.
    EXPECT_EQ(writer.redraw({"d"}), "\rd\x1b[K\n\x1b[J");
}

}  // namespace
}  // namespace report
