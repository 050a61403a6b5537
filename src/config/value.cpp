/*
 * Formats problems and names values for error messages; both functions depend only on their
 * argument.
 */
#include "config/value.hpp"

#include <fmt/format.h>

namespace config {

std::string to_string(const Problem& problem) {
    // A line of 0 marks an unknown place, so the message is returned alone; otherwise it reads
    // like "1:6: message".
    if (problem.position.line == 0) {
        return problem.message;
    }
    return fmt::format("{}:{}: {}", problem.position.line, problem.position.column, problem.message);
}

std::string describe_value(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return value.boolean ? "true" : "false";
    case Value::Kind::Integer:
    case Value::Kind::Float:
        // Numbers print their text as written, so 1.5 is named "the number 1.5".
        return fmt::format("the number {}", value.text);
    case Value::Kind::String:
        return fmt::format("the string \"{}\"", value.text);
    case Value::Kind::Sequence:
        return "a list";
    case Value::Kind::Mapping:
        return "a mapping";
    }
    return "a value";
}

}  // namespace config
