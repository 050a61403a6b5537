/*
 * Turns a parsed document into a TaskTable. read_task_table checks that the top level is a
 * mapping, then runs a fresh PatternReader over each pattern's value, which appends CommandEntry
 * records straight into that pattern's command list. The reader dispatches on the value's kind,
 * from one command line to a list mixing lines, mappings and list-form objects. Each failure is
 * built by problem(), which prefixes the pattern's name and keeps the offending position. The
 * first problem ends the whole read, and no partial table is returned.
 */
#include "config/task_table.hpp"

#include "util/shown.hpp"

#include <fmt/format.h>

namespace config {

namespace {

using Reading = std::expected<void, Problem>;

// Reads the values of one pattern; every problem names the pattern first.
class PatternReader {
public:
    // The reader holds references to the pattern and the output vector, so it must not outlive
    // them; read_task_table creates one for a single call.
    PatternReader(const std::string& pattern, std::vector<CommandEntry>& out) : m_pattern(pattern), m_out(out) {}

    // One command line, a list of entries, or one command object.
    Reading read(const Value& value) {
        switch (value.kind) {
        case Value::Kind::Null:
            return {};  // no commands: validation says so, with the pattern's place
        case Value::Kind::String:
            m_out.push_back({value.text, true, value.position});
            return {};
        case Value::Kind::Mapping:
            return read_object(value);
        case Value::Kind::Sequence:
            // [command, pass_filenames] is one command object in list form; any other list holds
            // one entry per item.
            if (value.items.size() == 2 && value.items[0].kind == Value::Kind::String &&
                value.items[1].kind == Value::Kind::Boolean) {
                return read_list_object(value);
            }
            // Reading stops at the first bad item; entries already pushed for earlier items are
            // lost with the table, because the error is returned instead.
            for (const Value& item : value.items) {
                if (auto read = read_item(item); !read) {
                    return read;
                }
            }
            return {};
        default:
            return problem(value.position,
                           fmt::format("expected a command line, a list of commands or a command object, found {}",
                                       describe_value(value)));
        }
    }

private:
    Reading read_item(const Value& item) {
        switch (item.kind) {
        case Value::Kind::String:
            m_out.push_back({item.text, true, item.position});
            return {};
        case Value::Kind::Mapping:
            return read_object(item);
        case Value::Kind::Sequence:
            // A nested list is always one command object, never flattened, so ['a', ['b', false,
            // 'c']] fails on the inner list's size of 3.
            return read_list_object(item);
        default:
            return problem(item.position, fmt::format("expected a command line or a command object, found {}",
                                                      describe_value(item)));
        }
    }

    Reading read_object(const Value& object) {
        CommandEntry entry;
        bool has_command = false;
        // Fields may come in any order; pass_filenames keeps its default of true when absent.
        for (const MappingEntry& field : object.entries) {
            if (field.key == "command") {
                if (field.value.kind != Value::Kind::String) {
                    return problem(field.value.position, fmt::format("\"command\" must be a command line, found {}",
                                                                     describe_value(field.value)));
                }
                entry.command = field.value.text;
                entry.position = field.value.position;
                has_command = true;
            } else if (field.key == "pass_filenames") {
                if (field.value.kind != Value::Kind::Boolean) {
                    return problem(field.value.position, fmt::format("\"pass_filenames\" must be true or false, found {}",
                                                                     describe_value(field.value)));
                }
                entry.pass_filenames = field.value.boolean;
            } else {
                // Unknown keys are reported at the key, not at its value, so a misspelt "comand"
                // is placed at its first character.
                return problem(field.key_position,
                               fmt::format("unknown key \"{}\" (expected command, pass_filenames)", field.key));
            }
        }
        if (!has_command) {
            return problem(object.position, "missing key \"command\"");
        }
        m_out.push_back(std::move(entry));
        return {};
    }

    // [command] or [command, pass_filenames].
    Reading read_list_object(const Value& list) {
        if (list.items.empty() || list.items.size() > 2) {
            return problem(list.position,
                           fmt::format("a command in list form is [command] or [command, pass_filenames], found a "
                                       "list of {}",
                                       list.items.size()));
        }
        const Value& command = list.items[0];
        if (command.kind != Value::Kind::String) {
            return problem(command.position, fmt::format("expected a command line, found {}", describe_value(command)));
        }
        CommandEntry entry{command.text, true, command.position};
        if (list.items.size() == 2) {
            const Value& flag = list.items[1];
            if (flag.kind != Value::Kind::Boolean) {
                return problem(flag.position,
                               fmt::format("\"pass_filenames\" must be true or false, found {}", describe_value(flag)));
            }
            entry.pass_filenames = flag.boolean;
        }
        m_out.push_back(std::move(entry));
        return {};
    }

    std::unexpected<Problem> problem(Position position, std::string_view what) const {
        // For pattern "p" this gives, for example, pattern "p": missing key "command". The
        // position stays separate so that to_string can put it first.
        return std::unexpected(Problem{fmt::format("pattern \"{}\": {}", util::clipped(m_pattern), what), position});
    }

    const std::string& m_pattern;
    std::vector<CommandEntry>& m_out;
};

}  // namespace

std::expected<TaskTable, Problem> read_task_table(const Value& document) {
    if (document.kind != Value::Kind::Mapping) {
        return std::unexpected(Problem{
            fmt::format("expected a mapping of patterns to commands, found {}", describe_value(document)),
            document.position});
    }
    TaskTable table;
    table.entries.reserve(document.entries.size());
    for (const MappingEntry& entry : document.entries) {
        // The key's position is kept on the entry so later validation can point at a pattern even
        // when it has no commands.
        TaskTableEntry read{entry.key, {}, entry.key_position};
        if (auto ok = PatternReader(entry.key, read.commands).read(entry.value); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        table.entries.push_back(std::move(read));
    }
    return table;
}

}  // namespace config
