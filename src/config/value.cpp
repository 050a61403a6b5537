#include "config/value.hpp"

#include <fmt/format.h>

namespace config {

std::string describe_position(Position position) {
    if (position.line == 0) {
        return {};
    }
    return fmt::format(" at line {} column {}", position.line, position.column);
}

std::string describe_value(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Kind::Integer:
        return fmt::format("integer `{}`", value.text);
    case Value::Kind::Float:
        return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String:
        return fmt::format("string \"{}\"", value.text);
    case Value::Kind::Sequence:
        return "sequence";
    case Value::Kind::Mapping:
        return "map";
    }
    return "value";
}

}  // namespace config
