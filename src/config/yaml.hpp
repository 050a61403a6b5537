#pragma once

#include "config/value.hpp"

#include <cstddef>
#include <expected>
#include <string_view>

namespace config::yaml {

// Nesting and size bounds for the converted tree. Aliases let a small file describe a huge tree
// ("a: &a [*b, *b, ...]" nested a few levels), so the number of values produced is capped too.
inline constexpr std::size_t max_depth = 128;
inline constexpr std::size_t max_values = 100'000;

// Reads `text` as a YAML stream holding exactly one document. Key order is kept and a key that
// occurs twice in one mapping is an error ("invalid entry: found duplicate key", naming it). Untagged plain
// scalars are typed as YAML 1.2's core schema says (null, booleans, integers, floats, else
// strings); quoted scalars are strings. A quote left open is an error of its own ("unclosed
// quote"). Every error comes with the place it was found.
std::expected<Value, Problem> parse(std::string_view text);

}  // namespace config::yaml
