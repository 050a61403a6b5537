#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 as the program needs it: command-line values and configuration files must be text,
// and the display measures and cleans what it draws.
namespace util::utf8 {

// Length of the well-formed sequence starting at `text[pos]`, or 0 when the bytes there are not
// one (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t sequence_length(std::string_view text, std::size_t pos = 0);

bool is_valid(std::string_view text);

// `text` with every byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point starting at `text[pos]`, or nullopt when no well-formed sequence starts there.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code_point` (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace util::utf8
