/*
 * Arranges the program's help tables into the list of commands that every renderer walks.
 * commands() puts the program itself first, then one entry for each subcommand its help lists, and
 * subcommand_help supplies each one's table. The small helpers give the renderers option
 * spellings, subcommand names and joined words. value_completion maps each value to a way of
 * completing it. An unknown subcommand or value name throws std::logic_error, which main reports
 * before exiting with status 1.
 */
#include "docs/model.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace docs {

namespace {

// `help` has no table of its own: its one argument names another command.
cli::ArgHelp help_command_argument() {
    cli::ArgHelp arg;
    arg.value_name = "COMMAND";
    arg.help = "The command whose help to print; without one, the program's";
    return arg;
}

// `about` is only used for `help`, which has no table of its own; the other names return their
// tables unchanged.
cli::CommandHelp subcommand_help(std::string_view name, std::string_view about) {
    if (name == "init") {
        return cli::init_help();
    }
    if (name == "check") {
        return cli::check_help();
    }
    if (name == "recover") {
        return cli::recover_help();
    }
    if (name == "help") {
        cli::CommandHelp help;
        help.about = about;
        help.usage = {fmt::format("{} help [COMMAND]", cli::program_name)};
        help.arguments = {help_command_argument()};
        return help;
    }
    throw std::logic_error(fmt::format("the documents do not know the subcommand '{}'", name));
}

}  // namespace

// Index 0 is always the program, with an empty name; subcommand_names and the renderers start at
// index 1.
std::vector<Command> commands() {
    std::vector<Command> all;
    all.push_back({"", cli::program_help()});
    for (const auto& [name, about] : all.front().help.commands) {
        all.push_back({name, subcommand_help(name, about)});
    }
    return all;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    return fmt::format("{}", fmt::join(words, separator));
}

std::vector<std::string> subcommand_names(const std::vector<Command>& all) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < all.size(); ++i) {
        names.emplace_back(all[i].name);
    }
    return names;
}

bool takes_value(const cli::ArgHelp& arg) {
    return !arg.value_name.empty();
}

// The short name comes first when there is one; a short_name of 0 means none. For example, 'u' and
// "unstaged" give {"-u", "--unstaged"}.
std::vector<std::string> option_names(const cli::ArgHelp& arg) {
    std::vector<std::string> names;
    if (arg.short_name != 0) {
        names.push_back(fmt::format("-{}", arg.short_name));
    }
    names.push_back(fmt::format("--{}", arg.long_name));
    return names;
}

// A list of possible values takes precedence over the value's name. The names are then checked in
// order: an empty name or NUM gets nothing to offer, and any name not listed below throws.
ValueCompletion value_completion(const cli::ArgHelp& arg) {
    ValueCompletion completion;
    if (!arg.possible_values.empty()) {
        completion.kind = ValueKind::Words;
        for (const auto& value : arg.possible_values) {
            completion.words.emplace_back(value.name, value.help);
        }
        return completion;
    }
    const std::string_view name = arg.value_name;
    if (name.empty() || name == "NUM") {
        return completion;
    }
    if (name == "NUM|BOOL") {
        // Any number will do; the two words are worth offering.
        completion.kind = ValueKind::Words;
        completion.words = {{"true", "No bound"}, {"false", "One task at a time"}};
    } else if (name == "PATHS") {
        completion.kind = ValueKind::Paths;
    } else if (name == "REVSPEC") {
        completion.kind = ValueKind::Revisions;
    } else if (name == "ID") {
        completion.kind = ValueKind::StashEntries;
    } else if (name == "COMMAND") {
        completion.kind = ValueKind::Commands;
    } else if (name == "FLAGS") {
        completion.kind = ValueKind::RunOptions;
    } else {
        throw std::logic_error(fmt::format("the completions do not know how to complete a value <{}>", name));
    }
    return completion;
}

}  // namespace docs
