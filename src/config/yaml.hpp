#pragma once

#include "config/value.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <string_view>

namespace config::yaml {

// Nesting and size bounds for the converted tree. Aliases let a small file describe a huge tree
// ("a: &a [*b, *b, ...]" nested a few levels), so the number of values produced is capped too.
inline constexpr std::size_t max_depth = 128;
inline constexpr std::size_t max_values = 100'000;

// Reads `text` as a YAML stream holding exactly one document. Key order is kept and a key that
// occurs twice in one mapping is an error ("invalid entry: found duplicate key"). Untagged plain
// scalars are typed as YAML 1.2's core schema says (null, booleans, integers, floats, else
// strings); quoted scalars are strings. Error messages end with " at line L column C".
util::Result<Value> parse(std::string_view text);

}  // namespace config::yaml
