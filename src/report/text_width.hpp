#pragma once

#include <string>
#include <string_view>

namespace report {

// Columns a terminal gives `text`: wide East Asian characters take two, combining marks and
// zero-width characters none, every other character (and every byte that is not part of valid
// UTF-8) one. Escape sequences (ESC [ ... final byte) take none, so styled text measures like
// the plain text.
std::size_t display_width(std::string_view text);

// The longest prefix of `text` that fits in `columns`, never splitting a character or an
// escape sequence. When a cut happens inside styled text, a reset is appended so the colour
// does not leak into what follows.
std::string fit_to_width(std::string_view text, std::size_t columns);

enum class InvalidBytes { Keep, Replace };
enum class LineBreaks { Replace, Keep };

// `text` made safe to print as part of one status line: control characters (newlines, tabs,
// escapes, C1 controls) become spaces, so a message can neither break a line nor send the
// terminal a command. With InvalidBytes::Replace, bytes that are not valid UTF-8 become U+FFFD,
// which makes the width of the text exactly predictable. With LineBreaks::Keep, line feeds stay:
// printed lines that are never redrawn may span several rows (a two-line error message).
std::string sanitize_line_text(std::string_view text, InvalidBytes invalid,
                               LineBreaks breaks = LineBreaks::Replace);

}  // namespace report
