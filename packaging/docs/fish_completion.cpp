// Completion for fish: `complete` lines whose conditions tell which command the words before
// the cursor belong to.
#include "docs/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace docs {

namespace {

// A single-quoted fish string.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

// The name of the function that lists the words offered for `arg`'s value, with descriptions.
std::string words_function(const cli::ArgHelp& arg) {
    std::string name = fmt::format("__frondelle_{}_values", arg.long_name.empty() ? arg.value_name : arg.long_name);
    for (char& c : name) {
        c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// Each word of `completion` on a line of its own, a tab before its description.
std::string words_body(const ValueCompletion& completion, const std::vector<Command>& all) {
    std::string out;
    const auto add = [&](std::string_view word, std::string_view description) {
        out += fmt::format("    printf '%s\\t%s\\n' {} {}\n", quoted(word), quoted(description));
    };
    if (completion.kind == ValueKind::Commands) {
        for (std::size_t i = 1; i < all.size(); ++i) {
            add(all[i].name, all[i].help.about);
        }
    }
    for (const auto& [word, description] : completion.words) {
        add(word, description);
    }
    return out;
}

// The `complete` arguments that offer a value of `arg`.
std::string value_arguments(const cli::ArgHelp& arg) {
    switch (value_completion(arg).kind) {
    case ValueKind::None: return "-x";
    case ValueKind::Words:
    case ValueKind::Commands: return fmt::format("-x -a '({})'", words_function(arg));
    case ValueKind::Paths: return "-r -F";
    case ValueKind::Revisions: return "-x -a '(__frondelle_revisions)'";
    case ValueKind::StashEntries: return "-x -a '(__frondelle_stash_entries)'";
    case ValueKind::RunOptions: return "-x -a --";
    }
    return "-x";
}

void option_lines(std::string& out, std::string_view condition, std::span<const cli::ArgHelp> options) {
    for (const auto& option : options) {
        std::string line = fmt::format("complete -c frondelle -n {}", quoted(condition));
        if (option.short_name != 0) {
            line += fmt::format(" -s {}", option.short_name);
        }
        line += fmt::format(" -l {}", option.long_name);
        if (takes_value(option)) {
            line += fmt::format(" {}", value_arguments(option));
        }
        out += fmt::format("{} -d {}\n", line, quoted(option.help));
        if (option.multiple) {
            // The further values of an option that takes several.
            out += fmt::format("complete -c frondelle -n {} {}\n",
                               quoted(fmt::format("{}; and __frondelle_values_of --{}", condition, option.long_name)),
                               value_arguments(option));
        }
    }
}

// After `--` fish offers no options of its own accord, so there the options are offered as words,
// and their values after them.
void option_word_lines(std::string& out, std::string_view condition, std::span<const cli::ArgHelp> options) {
    out += "function __frondelle_flag_words\n";
    std::string value_options;
    for (const auto& option : options) {
        for (const auto& name : option_names(option)) {
            out += fmt::format("    printf '%s\\t%s\\n' {} {}\n", name, quoted(option.help));
            if (takes_value(option)) {
                value_options += fmt::format(" {}", name);
            }
        }
    }
    out += "end\n";
    out += fmt::format("complete -c frondelle -n {} -a '(__frondelle_flag_words)'\n",
                       quoted(fmt::format("{}; and not __frondelle_previous_is{}", condition, value_options)));
    for (const auto& option : options) {
        if (!takes_value(option)) {
            continue;
        }
        std::string names;
        for (const auto& name : option_names(option)) {
            names += fmt::format(" {}", name);
        }
        out += fmt::format("complete -c frondelle -n {} {}\n",
                           quoted(fmt::format("{}; and __frondelle_previous_is{}", condition, names)),
                           value_arguments(option));
        if (option.multiple) {
            out += fmt::format("complete -c frondelle -n {} {}\n",
                               quoted(fmt::format("{}; and __frondelle_values_of --{}", condition, option.long_name)),
                               value_arguments(option));
        }
    }
}

}  // namespace

std::string render_fish_completion(const std::vector<Command>& all) {
    const std::string names = join(subcommand_names(all), " ");
    std::string out = fmt::format(R"~(# fish completion for frondelle {0}, made from its help texts. Do not edit.

# The command the words so far belong to: "run" without one, "flags" after `init --`.
function __frondelle_command
    set -l words (commandline -opc)
    if test (count $words) -lt 2; or not contains -- $words[2] {1}
        echo run
    else if test $words[2] = init; and contains -- -- $words[3..-1]
        echo flags
    else
        echo $words[2]
    end
end

# Whether the word being completed is the first the command gets that is not an option.
function __frondelle_first_argument
    set -l words (commandline -opc)
    for word in $words[3..-1]
        string match -q -- '-*' $word; or return 1
    end
    return 0
end

# Whether the words since the last option are values of the option $argv[1].
function __frondelle_values_of
    set -l words (commandline -opc)
    for i in (seq (count $words) -1 2)
        if string match -q -- '-*' $words[$i]
            test $words[$i] = $argv[1]
            return
        end
    end
    return 1
end

# Whether the word before the one being completed is one of $argv.
function __frondelle_previous_is
    set -l words (commandline -opc)
    contains -- $words[-1] $argv
end

# Whether the word being completed is the first after the program's name.
function __frondelle_first_word
    test (count (commandline -opc)) -eq 1
end

function __frondelle_revisions
    git for-each-ref --format='%(refname:short)' refs/heads refs/tags refs/remotes 2>/dev/null
    echo HEAD
end

function __frondelle_stash_entries
    git stash list --format='%gd%x09%s' 2>/dev/null
end

complete -c frondelle -f
)~",
                                  cli::program_version, names);

    // The functions that list words to offer, one for each option or argument that has them.
    std::vector<std::string> defined;
    const auto define_words = [&](std::span<const cli::ArgHelp> args) {
        for (const auto& arg : args) {
            const ValueCompletion completion = value_completion(arg);
            const std::string name = words_function(arg);
            if ((completion.kind == ValueKind::Words || completion.kind == ValueKind::Commands) &&
                std::ranges::find(defined, name) == defined.end()) {
                out += fmt::format("\nfunction {}\n{}end\n", name, words_body(completion, all));
                defined.push_back(name);
            }
        }
    };
    for (const auto& command : all) {
        define_words(command.help.options);
        define_words(command.help.arguments);
    }
    define_words(cli::init_flags_help().options);

    out += "\n# Commands, as the first word.\n";
    for (std::size_t i = 1; i < all.size(); ++i) {
        out += fmt::format("complete -c frondelle -n __frondelle_first_word -a {} -d {}\n", all[i].name,
                           quoted(all[i].help.about));
    }
    out += "\n# A run's options.\n";
    option_lines(out, "test (__frondelle_command) = run", all.front().help.options);
    out += "\n# The flags `init` writes into the hook: a run's options.\n";
    option_word_lines(out, "test (__frondelle_command) = flags", cli::init_flags_help().options);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const Command& command = all[i];
        const std::string condition = fmt::format("test (__frondelle_command) = {}", command.name);
        out += fmt::format("\n# {}\n", command.name);
        option_lines(out, condition, command.help.options);
        for (const auto& argument : command.help.arguments) {
            const ValueCompletion completion = value_completion(argument);
            if (completion.kind == ValueKind::None) {
                continue;
            }
            out += fmt::format("complete -c frondelle -n {} {}\n",
                               quoted(condition + "; and __frondelle_first_argument"),
                               value_arguments(argument));
        }
    }
    return out;
}

}  // namespace docs
