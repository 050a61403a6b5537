#include "report/frame_writer.hpp"

#include <fmt/format.h>

namespace report {

std::string FrameWriter::redraw(const std::vector<std::string>& lines) {
    if (lines == m_shown) {
        return {};
    }
    std::string out;
    if (!m_shown.empty()) {
        // CSI n A: cursor up n rows, to the first row of the previous block. n is never 0,
        // which terminals would read as 1.
        out += fmt::format("\x1b[{}A", m_shown.size());
    }
    out += '\r';  // back to the first column
    for (const auto& line : lines) {
        out += line;
        out += "\x1b[K";  // CSI K: erase the rest of the row, left over from a longer old line
        out += '\n';
    }
    out += "\x1b[J";  // CSI J: erase everything below, the rows of a taller previous block
    m_shown = lines;
    return out;
}

}  // namespace report
