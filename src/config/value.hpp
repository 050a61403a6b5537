#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace config {

// Where something starts in its document, both counted from 1 (columns in characters). A line
// of 0 means the place is unknown.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

// What is wrong with a configuration's text, and where: the message says it in a person's words,
// without the place, so that the place can lead ("file:line:column: message").
struct Problem {
    std::string message;
    Position position;
};

// "L:C: message", or the message alone when the place is unknown.
std::string to_string(const Problem& problem);

struct MappingEntry;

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
    std::vector<MappingEntry> entries;
};

struct MappingEntry {
    std::string key;
    Position key_position;
    Value value;
};

// How a value is named in a type error: "a mapping", "a list", "the string \"lint\"",
// "the number 3", "true", "null".
std::string describe_value(const Value& value);

}  // namespace config
