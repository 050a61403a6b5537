#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace config::utf8 {

// Success when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF); otherwise "invalid utf-8 sequence at line L column C (byte B)".
util::Result<void> validate(std::string_view text);

// The code point starting at `text[pos]` and its length in bytes. `text` must be valid UTF-8.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};
Decoded decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code_point` (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace config::utf8
