#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `-h` shows one line per argument; `--help` shows every argument's long help.
enum class HelpDepth { Short, Long };

struct PossibleValue {
    std::string_view name;
    std::string_view help;
};

// What the help shows for one option or positional argument. The parser takes each option's
// names from here too, so the help cannot drift from what is accepted.
struct ArgHelp {
    char short_name = 0;          // 0: none
    std::string_view long_name;   // without the dashes; empty for a positional
    std::string_view value_name;  // empty for a flag
    bool multiple = false;        // takes one or more values
    std::string_view help;
    std::string_view long_help;   // empty: `--help` shows `help`
    std::string_view default_shown;
    std::span<const PossibleValue> possible_values;

    // "--concurrent <NUM|BOOL>", "-u, --unstaged" without the short-name column, "[FLAGS]...".
    std::string spelling() const;
};

struct CommandHelp {
    std::string_view about;
    std::vector<std::string> usage;  // one line per form, without "Usage: "
    std::vector<std::pair<std::string_view, std::string_view>> commands;
    std::vector<ArgHelp> arguments;  // positionals
    std::vector<ArgHelp> options;
};

inline constexpr std::string_view program_name = "frondelle";
inline constexpr std::string_view program_version = "0.2.1";
inline constexpr std::string_view program_about = "Run commands like linters and formatters on staged git files";
inline constexpr std::string_view check_about =
    "Check every configuration file in the working tree and report all their errors";
inline constexpr std::string_view recover_about =
    "Put back the working tree and index that an interrupted run saved in the stash";
// The name the hook's flags are checked under, so that errors point at the `init` flags.
inline constexpr std::string_view init_flags_program_name = "frondelle init --";

// The run options in help order, each found by its long name.
std::span<const ArgHelp> run_options();
const ArgHelp& run_option(std::string_view long_name);

// The init subcommand's own arguments.
const ArgHelp& init_force_option();
const ArgHelp& init_flags_argument();

CommandHelp program_help();
CommandHelp init_help();
CommandHelp check_help();
CommandHelp recover_help();
CommandHelp init_flags_help();  // the run options shown under "frondelle init --"

std::string render_help(const CommandHelp& command, HelpDepth depth);

// The lines that follow a command-line error: the usage and where to read more.
std::string render_usage_hint(const CommandHelp& command);

}  // namespace cli
