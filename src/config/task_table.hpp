#pragma once

#include "config/value.hpp"

#include <expected>
#include <string>
#include <vector>

namespace config {

// One command entry of a pattern, before its command line is split into words.
struct CommandEntry {
    std::string command;
    bool pass_filenames = true;
    Position position;  // of the command line in the file
};

struct TaskTableEntry {
    std::string pattern;                 // as written in the file
    std::vector<CommandEntry> commands;  // file order; may be empty (rejected later, with a message)
    Position position;                   // of the pattern in the file
};

// The content of one configuration file: its patterns in file order, each once.
struct TaskTable {
    std::vector<TaskTableEntry> entries;
};

// Reads a parsed document into a TaskTable. Each pattern's value is one command entry or a list
// of them; an entry is a command line or a command object (a mapping with `command` and an
// optional `pass_filenames`, or the list [command] / [command, pass_filenames]). A pattern
// without a value has no commands, which validation reports. Anything else is a problem named
// in the words of this schema, at the place of the offending value or key.
std::expected<TaskTable, Problem> read_task_table(const Value& document);

}  // namespace config
