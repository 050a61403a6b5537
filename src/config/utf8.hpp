#pragma once

#include "config/value.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace config::utf8 {

// Success when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF); otherwise "invalid utf-8 sequence (byte B)" at the place of the first bad byte.
std::expected<void, Problem> validate(std::string_view text);

using util::utf8::append;
using util::utf8::Decoded;

// The code point starting at `text[pos]` and its length in bytes. The readers only decode text
// that `validate` accepted; anything else reads as U+FFFD, one byte long.
inline Decoded decode(std::string_view text, std::size_t pos) {
    return util::utf8::decode(text, pos).value_or(Decoded{U'\uFFFD', 1});
}

}  // namespace config::utf8
