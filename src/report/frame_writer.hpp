#pragma once

#include <string>
#include <vector>

namespace report {

// Turns successive frames of a live block into the bytes that replace the previous frame on a
// terminal in place. Every line of a frame must already fit the terminal's width: a line that
// wraps takes two rows, and moving the cursor up by the number of lines would then land inside
// the block instead of on its first row.
class FrameWriter {
public:
    // The bytes that replace the frame on screen with `lines`; empty when `lines` is what is
    // already shown. The cursor ends at the start of the row below the block.
    std::string redraw(const std::vector<std::string>& lines);
    // Forgets the frame on screen: the next one is drawn in full from where the cursor is.
    void forget() { m_shown.clear(); }

private:
    std::vector<std::string> m_shown;
};

}  // namespace report
