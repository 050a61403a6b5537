#pragma once

#include "cli/help.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the manual page and the shell completions are made of: the program's own help tables
// (cli/help.hpp), arranged as commands, plus how each value can be completed.
namespace docs {

struct Command {
    std::string_view name;  // empty for the program itself
    cli::CommandHelp help;
};

// The program (a run) first, then every subcommand its help lists, `help` included.
std::vector<Command> commands();

// How a shell offers the value of an option or argument.
enum class ValueKind {
    None,          // anything: nothing to offer
    Words,         // one of `words`
    Paths,         // files and directories
    Revisions,     // git revisions: branches, tags, remote branches, HEAD
    StashEntries,  // entries of git's stash
    Commands,      // the program's subcommands
    RunOptions,    // the words that follow are a run's options (`init -- ...`)
};

struct ValueCompletion {
    ValueKind kind = ValueKind::None;
    std::vector<std::pair<std::string_view, std::string_view>> words;  // word and description
};

// Decided by the value's name, so that an option with a new kind of value stops the build here
// until someone says how it is completed. Throws std::logic_error for a name it does not know.
ValueCompletion value_completion(const cli::ArgHelp& arg);

// Whether the option is followed by a value (a flag is not).
bool takes_value(const cli::ArgHelp& arg);

// `words` with `separator` between them.
std::string join(const std::vector<std::string>& words, std::string_view separator);

// The names of the subcommands, in the order of the help.
std::vector<std::string> subcommand_names(const std::vector<Command>& all);

// "--stash" or "-u": the names of an option as typed.
std::vector<std::string> option_names(const cli::ArgHelp& arg);

std::string render_man_page(const std::vector<Command>& commands);
std::string render_bash_completion(const std::vector<Command>& commands);
std::string render_zsh_completion(const std::vector<Command>& commands);
std::string render_fish_completion(const std::vector<Command>& commands);

}  // namespace docs
