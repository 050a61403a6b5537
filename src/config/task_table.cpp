#include "config/task_table.hpp"

#include <fmt/format.h>

#include <expected>

namespace config {

namespace {

// Why a reading failed: text meant to be nested inside the message of an outer reading.
using Reading = std::expected<std::vector<CommandEntry>, std::string>;
using EntryReading = std::expected<CommandEntry, std::string>;

std::string type_error(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

EntryReading read_text(const Value& value) {
    if (value.kind != Value::Kind::String) {
        return std::unexpected(type_error(value, "a string"));
    }
    return CommandEntry{value.text, true};
}

std::expected<bool, std::string> read_flag(const Value& value) {
    if (value.kind != Value::Kind::Boolean) {
        return std::unexpected(type_error(value, "a boolean"));
    }
    return value.boolean;
}

EntryReading read_command_object(const Value& value) {
    CommandEntry entry;
    if (value.kind == Value::Kind::Sequence) {
        if (value.items.empty() || value.items.size() > 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected a command and an optional pass_filenames flag", value.items.size()));
        }
        auto command = read_text(value.items[0]);
        if (!command) {
            return command;
        }
        entry.command = std::move(command->command);
        if (value.items.size() == 2) {
            auto flag = read_flag(value.items[1]);
            if (!flag) {
                return std::unexpected(flag.error());
            }
            entry.pass_filenames = *flag;
        }
        return entry;
    }
    if (value.kind != Value::Kind::Mapping) {
        return std::unexpected(type_error(value, "a CommandObject"));
    }
    bool has_command = false;
    for (const auto& [key, field] : value.entries) {
        if (key == "command") {
            auto command = read_text(field);
            if (!command) {
                return command;
            }
            entry.command = std::move(command->command);
            has_command = true;
        } else if (key == "pass_filenames") {
            auto flag = read_flag(field);
            if (!flag) {
                return std::unexpected(flag.error());
            }
            entry.pass_filenames = *flag;
        } else {
            return std::unexpected(
                fmt::format("unknown field `{}`, expected `command` or `pass_filenames`", key));
        }
    }
    if (!has_command) {
        return std::unexpected(std::string("missing field `command`"));
    }
    return entry;
}

// A command line, else a command object.
EntryReading read_entry(const Value& value) {
    auto text = read_text(value);
    if (text) {
        return text;
    }
    auto object = read_command_object(value);
    if (object) {
        return object;
    }
    return std::unexpected(fmt::format("PickFirst could not deserialize any variant:\n  First: {}\n  Second: {}",
                                       text.error(), object.error()));
}

// One entry, else a list of entries.
Reading read_commands(const Value& value) {
    auto one = read_entry(value);
    if (one) {
        return std::vector<CommandEntry>{std::move(*one)};
    }
    std::string many_error;
    if (value.kind == Value::Kind::Sequence) {
        std::vector<CommandEntry> entries;
        for (const Value& item : value.items) {
            auto entry = read_entry(item);
            if (!entry) {
                many_error = std::move(entry.error());
                break;
            }
            entries.push_back(std::move(*entry));
        }
        if (many_error.empty()) {
            return entries;
        }
    } else {
        many_error = type_error(value, "a sequence");
    }
    return std::unexpected(fmt::format("OneOrMany could not deserialize any variant:\n  One: {}\n  Many: {}",
                                       one.error(), many_error));
}

}  // namespace

util::Result<TaskTable> read_task_table(const Value& document) {
    if (document.kind != Value::Kind::Mapping) {
        return util::fail(util::Error(fmt::format("invalid type: {}, expected a map of patterns to commands{}",
                                                  describe_value(document), describe_position(document.position))));
    }
    TaskTable table;
    table.entries.reserve(document.entries.size());
    for (const auto& [pattern, value] : document.entries) {
        auto commands = read_commands(value);
        if (!commands) {
            return util::fail(util::Error(fmt::format("pattern \"{}\"{}: {}", pattern,
                                                      describe_position(value.position), commands.error())));
        }
        table.entries.push_back({pattern, std::move(*commands)});
    }
    return table;
}

}  // namespace config
