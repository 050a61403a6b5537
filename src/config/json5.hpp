#pragma once

#include "config/value.hpp"

#include <cstddef>
#include <expected>
#include <string_view>

namespace config::json5 {

// Objects and arrays nested deeper than this are refused, so hostile input cannot exhaust the
// stack of the recursive reader.
inline constexpr std::size_t max_depth = 128;
// A document holding more values than this is refused: each costs a node of the tree, and a
// configuration has no use for that many.
inline constexpr std::size_t max_values = 100'000;

// Reads one JSON5 value from `text`: comments, trailing commas, identifier keys, single-quoted
// strings, every escape, hexadecimal numbers, leading or trailing decimal points, explicit plus
// signs, Infinity and NaN. Plain JSON is accepted as a subset. Key order is kept; a key that
// appears twice in one object and anything after the value are errors, each reported with the
// place it was found.
std::expected<Value, Problem> parse(std::string_view text);

}  // namespace config::json5
