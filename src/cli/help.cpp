/*
 * Describes each command-line option once, as an ArgHelp record, and turns those records into help
 * text. The run options live in one table, and parse.cpp looks each one up by long name to
 * register it with the parser, so an option's names, value name and help stay together. The *_help
 * functions build a CommandHelp for each command from these records. render_help prints it as the
 * about line, the usage lines, the subcommands, then the Arguments and Options sections, with one
 * line per argument at Short depth or full paragraphs at Long depth. render_usage_hint prints only
 * the usage part that follows an error.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

// The tables below name only the fields each argument uses; the others keep their defaults.
// GCC 12 warns about that even though the members have default initialisers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cli {

// The build's project version and the one shown to users are the same number.
static_assert(std::string_view(FRONDELLE_VERSION) == program_version);

namespace {

// Listed in the same order as StashScope, so the help reads partial, tracked, untracked, each
// wider than the one before. It sits at namespace scope because the stash record keeps only a span
// over it, and that span must stay valid as long as the table does.
constexpr std::array<PossibleValue, 3> stash_values{{
    {"partial", "Only stash partially-staged files"},
    {"tracked", "Also stash dirty tracked files"},
    {"untracked", "Also stash untracked files"},
}};

// Fields that are not named keep ArgHelp's defaults: no short name, no value name (so the option
// is a flag), and an empty long help (so --help repeats help). Both help sections list the options
// in this order. parse.cpp finds each record by its long name, so renaming a long_name here
// changes the option the parser accepts, and any lookup of the old name then throws.
const std::array<ArgHelp, 12> run_option_table{{
    {.long_name = "continue-on-error",
     .help = "Run all tasks to completion even if one fails, then report all errors together"},
    {.long_name = "concurrent",
     .value_name = "NUM|BOOL",
     .help = "Run at most this many tasks at once, or false to run them sequentially",
     .default_shown = "true"},
    {.long_name = "max-arg-length",
     .value_name = "NUM",
     .help = "Split a command into chunks when its arguments would exceed this length",
     .long_help = "Split a command into chunks when its arguments would exceed this length.\n\n"
                  "The length is in bytes, or UTF-16 characters on Windows, and is detected from the "
                  "system unless given. Commands with `pass_filenames: false` are never split."},
    {.long_name = "diff",
     .value_name = "REVSPEC",
     .help = "Lint the files changed in a revision range instead of the staged files",
     .long_help = "Lint the files changed in a revision range instead of the staged files.\n\n"
                  "Takes any range `git diff` does - `main...HEAD` for everything on the branch since it "
                  "diverged, or a single revision such as `HEAD~3` to compare against HEAD. Nothing is "
                  "stashed and nothing is staged."},
    {.short_name = 'u',
     .long_name = "unstaged",
     .help = "Lint the files modified in the working tree, including untracked ones",
     .long_help = "Lint the files modified in the working tree, including untracked ones.\n\n"
                  "Nothing is stashed and nothing is staged."},
    {.long_name = "files",
     .value_name = "PATHS",
     .multiple = true,
     .help = "Lint the given paths instead of the staged files",
     .long_help = "Lint the given paths instead of the staged files.\n\n"
                  "A directory stands for the files git lists below it (tracked, and untracked ones that are "
                  "not ignored); a path outside the working tree or one that does not exist is an error. "
                  "Nothing is stashed and nothing is staged."},
    {.short_name = 'a',
     .long_name = "all",
     .help = "Lint every file in the working tree that is not ignored, instead of the staged files",
     .long_help = "Lint every file in the working tree that is not ignored, instead of the staged files.\n\n"
                  "Tracked and untracked files are both linted. Symlinks, submodules, skip-worktree paths "
                  "and files missing from the working tree are skipped. Nothing is stashed and nothing is "
                  "staged."},
    {.long_name = "stash",
     .value_name = "STASH",
     .help = "Control stash scope; each value includes the previous",
     .default_shown = "partial",
     .possible_values = stash_values},
    {.long_name = "allow-empty",
     .help = "Allow the commands to undo every staged change",
     .long_help = "Allow the commands to undo every staged change.\n\n"
                  "Without it, a run whose commands leave the index equal to HEAD (a formatter reverting "
                  "the only edit) fails and puts everything back, as the commit would be empty."},
    {.long_name = "dry-run",
     .help = "Show what each command would run on, without stashing or running anything",
     .long_help = "Show what each command would run on, without stashing or running anything.\n\n"
                  "The files are selected and the configuration is read as a run would do it; then every "
                  "configuration, pattern and command is listed on standard output with its files and the "
                  "chunks it would run in, and patterns that match nothing are named."},
    {.short_name = 'q', .long_name = "quiet", .help = "Print only the output of failed commands and errors"},
    {.short_name = 'v',
     .long_name = "verbose",
     .help = "Show the output of every command, not only of those that failed"},
}};

// Only init accepts it, and it is kept out of the run table so run_option cannot find it.
const ArgHelp force_option{.long_name = "force", .help = "Overwrite an existing pre-commit hook"};

// It has no long name, so spelling() renders it as the positional "[FLAGS]...", and multiple adds
// the ellipsis.
const ArgHelp flags_argument{
    .value_name = "FLAGS",
    .multiple = true,
    .help = "Flags the hook runs frondelle with",
    .long_help = "Flags the hook runs frondelle with.\n\n"
                 "Any flag accepted by a normal run is written into the hook and applies to every commit."};

// A positional that takes one value, shown as "[ID]" at both help depths.
const ArgHelp recover_id_argument{
    .value_name = "ID",
    .help = "The stash entry to recover; by default the newest backup of this working tree",
    .long_help = "The stash entry to recover; by default the newest backup of this working tree.\n\n"
                 "Any name git accepts for the entry's commit: the id a run printed, or stash@{N}. The entries "
                 "a run saves changes made while it ran can be recovered the same way."};

// Help and version flags have a long help only in the sense that `-h` points at `--help`.
const ArgHelp help_flag{.short_name = 'h', .long_name = "help", .help = "Print help (see more with '--help')",
                        .long_help = "Print help (see a summary with '-h')"};
// Shown only in the top-level help; init_flags_help leaves it out because the hook's flags are
// parsed without -V.
const ArgHelp version_flag{.short_name = 'V', .long_name = "version", .help = "Print version"};

// The about text of the help subcommand in the program's command list; the help subcommand has no
// CommandHelp of its own.
constexpr std::string_view help_command_about = "Print this message or the help of the given subcommand(s)";

// Builds the name column of a help line, and positionals return only their spelling. When any
// option of the command has a short name, options without one are padded by four spaces, the width
// of "-u, ". Every long name then starts in the same column, so "-u, --unstaged" lines up with "
// --diff <REVSPEC>".
std::string left_column(const ArgHelp& arg, bool any_short) {
    if (arg.long_name.empty()) {
        return arg.spelling();
    }
    std::string text = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : std::string(any_short ? 4 : 0, ' ');
    return text + arg.spelling();
}

// Indents each line of text by indent spaces and ends each with a newline. The loop runs while
// start is at most the size, so text with no trailing newline still emits its last line. Empty
// text emits one blank line, and text that ends in a newline gets a trailing blank line. Example:
// "a", newline, newline, "b" at indent 10 gives ten spaces and a, an empty line, then ten spaces
// and b.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    // Each line of a paragraph on its own line; blank lines stay blank, without trailing spaces.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty()) {
            out.append(indent, ' ');
            out.append(line);
        }
        out.push_back('\n');
        // Steps past the newline; after the last line, start becomes size plus one and the loop
        // ends.
        start = end + 1;
    }
}

// Prints the one-line form. Each name column is padded to the widest in this section, so all help
// texts start in one column, and any default is appended in brackets. Possible values follow on
// their own lines, two spaces further in than the help text.
void render_short_section(std::string& out, std::string_view title, const std::vector<ArgHelp>& args,
                          bool any_short) {
    if (args.empty()) {
        return;
    }
    // Width is measured separately for each section, so Arguments and Options may align
    // differently.
    std::size_t width = 0;
    for (const auto& arg : args) {
        width = std::max(width, left_column(arg, any_short).size());
    }
    out += fmt::format("\n{}:\n", title);
    for (const auto& arg : args) {
        const std::string left = left_column(arg, any_short);
        std::string line = fmt::format("  {:<{}}  {}", left, width, arg.help);
        if (!arg.default_shown.empty()) {
            line += fmt::format(" [default: {}]", arg.default_shown);
        }
        out += line + "\n";
        // Two leading spaces, the padded name column, the two-space gap, then two more spaces.
        const std::size_t value_indent = 2 + width + 2 + 2;
        // Adds one for the colon that each name gets. For the stash values the longest name is
        // untracked, at 9 characters, so each "name:" is padded to 10 and all the help texts start
        // in the same column.
        std::size_t name_width = 0;
        for (const auto& value : arg.possible_values) {
            name_width = std::max(name_width, value.name.size() + 1);
        }
        for (const auto& value : arg.possible_values) {
            out += fmt::format("{}{:<{}} {}\n", std::string(value_indent, ' '), fmt::format("{}:", value.name),
                               name_width, value.help);
        }
    }
}

// Prints the --help form: the name column on its own line, then the long help indented ten spaces,
// or the short help if there is no long help. Any possible values follow as a dashed list, then
// the default, each after a blank line. A blank line separates entries, but none comes before the
// first, so the section title sits directly above it.
void render_long_section(std::string& out, std::string_view title, const std::vector<ArgHelp>& args,
                         bool any_short) {
    if (args.empty()) {
        return;
    }
    out += fmt::format("\n{}:\n", title);
    bool first = true;
    for (const auto& arg : args) {
        if (!first) {
            out += "\n";
        }
        first = false;
        out += fmt::format("  {}\n", left_column(arg, any_short));
        append_indented(out, arg.long_help.empty() ? arg.help : arg.long_help, 10);
        if (!arg.possible_values.empty()) {
            out += "\n";
            out += std::string(10, ' ') + "Possible values:\n";
            std::size_t name_width = 0;
            for (const auto& value : arg.possible_values) {
                name_width = std::max(name_width, value.name.size() + 1);
            }
            for (const auto& value : arg.possible_values) {
                out += fmt::format("{}- {:<{}} {}\n", std::string(10, ' '), fmt::format("{}:", value.name),
                                   name_width, value.help);
            }
        }
        if (!arg.default_shown.empty()) {
            out += fmt::format("\n{}[default: {}]\n", std::string(10, ' '), arg.default_shown);
        }
    }
}

}  // namespace

// Examples: a positional with multiple gives "[FLAGS]..."; an option with a value gives
// "--concurrent <NUM|BOOL>" or "--files <PATHS>..."; a flag gives just "--quiet". The short name
// never appears here, because left_column adds it.
std::string ArgHelp::spelling() const {
    if (long_name.empty()) {
        return fmt::format("[{}]{}", value_name, multiple ? "..." : "");
    }
    std::string text = fmt::format("--{}", long_name);
    if (!value_name.empty()) {
        text += fmt::format(" <{}>{}", value_name, multiple ? "..." : "");
    }
    return text;
}

std::span<const ArgHelp> run_options() {
    return run_option_table;
}

// Searches the table from the start. A name that is not in the table is a programming error, so it
// throws std::logic_error instead of returning a fallback.
const ArgHelp& run_option(std::string_view long_name) {
    for (const auto& arg : run_option_table) {
        if (arg.long_name == long_name) {
            return arg;
        }
    }
    throw std::logic_error(fmt::format("no run option --{}", long_name));
}

const ArgHelp& init_force_option() {
    return force_option;
}

const ArgHelp& init_flags_argument() {
    return flags_argument;
}

// The top-level help lists all run options, then -h/--help and -V/--version, which matches what
// parse_run accepts when the version flag is enabled.
CommandHelp program_help() {
    CommandHelp help;
    help.about = program_about;
    help.usage = {fmt::format("{} [OPTIONS]", program_name), fmt::format("{} <COMMAND>", program_name)};
    help.commands = {{"init", "Install the pre-commit hook"},
                     {"check", std::string_view(check_about)},
                     {"recover", std::string_view(recover_about)},
                     {"help", help_command_about}};
    help.options.assign(run_option_table.begin(), run_option_table.end());
    help.options.push_back(help_flag);
    help.options.push_back(version_flag);
    return help;
}

// Its usage shows the hook flags only after --, because parse_init splits the arguments there.
CommandHelp init_help() {
    CommandHelp help;
    help.about = "Install the pre-commit hook";
    help.usage = {fmt::format("{} init [OPTIONS] [-- <FLAGS>...]", program_name)};
    help.arguments = {flags_argument};
    help.options = {force_option, help_flag};
    return help;
}

CommandHelp check_help() {
    CommandHelp help;
    help.about = check_about;
    help.usage = {fmt::format("{} check", program_name)};
    help.options = {help_flag};
    return help;
}

CommandHelp recover_help() {
    CommandHelp help;
    help.about = recover_about;
    help.usage = {fmt::format("{} recover [ID]", program_name)};
    help.arguments = {recover_id_argument};
    help.options = {help_flag};
    return help;
}

// There is no about line, so render_help starts with the usage. The program name is shown as
// "frondelle init --" so that usage hints after a bad hook flag point at init. The version flag is
// left out because check_init_flags parses without it.
CommandHelp init_flags_help() {
    CommandHelp help;
    help.usage = {fmt::format("{} [OPTIONS]", init_flags_program_name)};
    help.options.assign(run_option_table.begin(), run_option_table.end());
    help.options.push_back(help_flag);
    return help;
}

// Emits the sections in a fixed order: the about line and a blank line if there is one, then
// usage, commands, arguments and options. An empty section prints nothing, not even its title.
std::string render_help(const CommandHelp& command, HelpDepth depth) {
    std::string out;
    if (!command.about.empty()) {
        out += fmt::format("{}\n\n", command.about);
    }
    for (std::size_t i = 0; i < command.usage.size(); ++i) {
        // Later usage forms are indented by seven spaces, the length of "Usage: ", so they line up
        // under the first.
        out += fmt::format("{}{}\n", i == 0 ? "Usage: " : "       ", command.usage[i]);
    }
    if (!command.commands.empty()) {
        std::size_t width = 0;
        for (const auto& [name, about] : command.commands) {
            width = std::max(width, name.size());
        }
        out += "\nCommands:\n";
        for (const auto& [name, about] : command.commands) {
            out += fmt::format("  {:<{}}  {}\n", name, width, about);
        }
    }
    // Computed from the options only, but also passed to the Arguments section, where positionals
    // ignore it.
    const bool any_short = std::ranges::any_of(command.options, [](const ArgHelp& a) { return a.short_name != 0; });
    if (depth == HelpDepth::Short) {
        render_short_section(out, "Arguments", command.arguments, any_short);
        render_short_section(out, "Options", command.options, any_short);
    } else {
        render_long_section(out, "Arguments", command.arguments, any_short);
        render_long_section(out, "Options", command.options, any_short);
    }
    return out;
}

// Starts with a newline so the usage sits one blank line below the error line that reject writes
// before it.
std::string render_usage_hint(const CommandHelp& command) {
    std::string out = "\n";
    for (std::size_t i = 0; i < command.usage.size(); ++i) {
        out += fmt::format("{}{}\n", i == 0 ? "Usage: " : "       ", command.usage[i]);
    }
    out += "\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace cli
