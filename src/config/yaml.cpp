#include "config/yaml.hpp"

#include "config/utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <unordered_set>

namespace config::yaml {

namespace {

Position position_of(const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) {
        return {};
    }
    return {static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

// Resolves an untagged plain scalar the way YAML 1.2's core schema does, so `false` in
// `[lint, false]` is a boolean while `lint` stays a string.
void resolve_plain(Value& value, const std::string& text) {
    static const RE2 integer(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
    static const RE2 floating(
        R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    value.text = text;
    if (text == "true" || text == "True" || text == "TRUE") {
        value.kind = Value::Kind::Boolean;
        value.boolean = true;
    } else if (text == "false" || text == "False" || text == "FALSE") {
        value.kind = Value::Kind::Boolean;
    } else if (text == "null" || text == "Null" || text == "NULL" || text == "~" || text.empty()) {
        value.kind = Value::Kind::Null;
    } else if (RE2::FullMatch(text, integer)) {
        value.kind = Value::Kind::Integer;
    } else if (RE2::FullMatch(text, floating)) {
        value.kind = Value::Kind::Float;
    } else {
        value.kind = Value::Kind::String;
    }
}

class Converter {
public:
    util::Result<Value> convert(const YAML::Node& node, std::size_t depth) {
        Value value;
        value.position = position_of(node.Mark());
        if (++m_values > max_values) {
            return fail(value.position, fmt::format("document expands to more than {} values", max_values));
        }
        if (depth > max_depth) {
            return fail(value.position, fmt::format("nesting deeper than {} levels", max_depth));
        }
        switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            value.kind = Value::Kind::Null;
            return value;
        case YAML::NodeType::Scalar:
            if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") {
                value.kind = Value::Kind::String;
                value.text = node.Scalar();
            } else {
                resolve_plain(value, node.Scalar());
            }
            return value;
        case YAML::NodeType::Sequence:
            value.kind = Value::Kind::Sequence;
            for (const auto& item : node) {
                auto converted = convert(item, depth + 1);
                if (!converted) {
                    return converted;
                }
                value.items.push_back(std::move(*converted));
            }
            return value;
        case YAML::NodeType::Map: {
            value.kind = Value::Kind::Mapping;
            std::unordered_set<std::string> keys;
            for (const auto& entry : node) {
                const Position key_position = position_of(entry.first.Mark());
                if (!entry.first.IsScalar()) {
                    Value key;
                    if (entry.first.IsSequence()) {
                        key.kind = Value::Kind::Sequence;
                    } else if (entry.first.IsMap()) {
                        key.kind = Value::Kind::Mapping;
                    }
                    return fail(key_position, fmt::format("invalid type: {} as a key, expected a string",
                                                          describe_value(key)));
                }
                std::string key = entry.first.Scalar();
                if (!keys.insert(key).second) {
                    return fail(key_position, "invalid entry: found duplicate key");
                }
                auto converted = convert(entry.second, depth + 1);
                if (!converted) {
                    return converted;
                }
                value.entries.emplace_back(std::move(key), std::move(*converted));
            }
            return value;
        }
        }
        return value;
    }

private:
    static std::unexpected<util::Error> fail(Position position, std::string_view what) {
        return util::fail(util::Error(fmt::format("{}{}", what, describe_position(position))));
    }

    std::size_t m_values = 0;
};

}  // namespace

util::Result<Value> parse(std::string_view text) {
    if (auto valid = utf8::validate(text); !valid) {
        return util::fail(valid.error());
    }
    // YAML allows no C0 control character but tab, line feed and carriage return; yaml-cpp drops
    // a NUL inside a plain scalar silently (so a command would run without it) and quotes other
    // ones raw into its messages. Refuse them here, with their position.
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return util::fail(util::Error(
                fmt::format("control character 0x{:02x} is not allowed at line {} column {}", byte, line, column)));
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    // yaml-cpp reports every problem by throwing; nothing of it may leave this function.
    try {
        const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
        if (documents.empty()) {
            return util::fail(util::Error("the document is empty, expected a mapping"));
        }
        if (documents.size() > 1) {
            return util::fail(util::Error(fmt::format("found a second document{}, expected exactly one",
                                                      describe_position(position_of(documents[1].Mark())))));
        }
        return Converter().convert(documents.front(), 0);
    } catch (const YAML::DeepRecursion& error) {
        return util::fail(util::Error(
            fmt::format("values are nested too deeply{}", describe_position(position_of(error.mark)))));
    } catch (const YAML::Exception& error) {
        return util::fail(util::Error(fmt::format("{}{}", error.msg, describe_position(position_of(error.mark)))));
    } catch (const std::exception& error) {
        return util::fail(util::Error(error.what()));
    }
}

}  // namespace config::yaml
