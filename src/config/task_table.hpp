#pragma once

#include "config/value.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace config {

// One command entry of a pattern, before its command line is split into words.
struct CommandEntry {
    std::string command;
    bool pass_filenames = true;
};

struct TaskTableEntry {
    std::string pattern;                 // as written in the file
    std::vector<CommandEntry> commands;  // file order; may be empty (rejected later, with a message)
};

// The content of one configuration file: its patterns in file order, each once.
struct TaskTable {
    std::vector<TaskTableEntry> entries;
};

// Reads a parsed document into a TaskTable. Each pattern's value is one command entry or a list
// of them; an entry is a command line or a command object (a mapping with `command` and an
// optional `pass_filenames`, or the list [command] / [command, pass_filenames]). When nothing
// fits, the error names the pattern and lists every reading that was tried and why it failed.
util::Result<TaskTable> read_task_table(const Value& document);

}  // namespace config
