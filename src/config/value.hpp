#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace config {

// Where a value starts in its document, both counted from 1 (columns in characters).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

// " at line L column C", or nothing when the position is unknown.
std::string describe_position(Position position);

// The document tree both readers produce, so one schema reader serves YAML and JSON5 alike.
// Scalars keep their text: numbers are only ever named in messages, never computed with.
struct Value {
    enum class Kind { Null, Boolean, Integer, Float, String, Sequence, Mapping };

    Kind kind = Kind::Null;
    Position position;
    bool boolean = false;
    std::string text;  // string content, or the number as written
    std::vector<Value> items;
    // Keys in document order. A reader never produces the same key twice in one mapping.
    std::vector<std::pair<std::string, Value>> entries;
};

// How a value is named in a type error: "map", "sequence", "string \"lint\"", "integer `3`".
std::string describe_value(const Value& value);

}  // namespace config
