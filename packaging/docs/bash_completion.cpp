// Completion for bash: one function, `_frondelle`, registered with `complete -F`. It works on
// the words before the cursor by itself, so it needs nothing from the bash-completion package.
#include "docs/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace docs {

namespace {

std::vector<std::string> words_of(std::span<const cli::ArgHelp> options) {
    std::vector<std::string> words;
    for (const auto& option : options) {
        for (auto& name : option_names(option)) {
            words.push_back(std::move(name));
        }
    }
    return words;
}

// The shell words that fill COMPREPLY for a value of this kind, completing "$cur".
std::string reply_for(const ValueCompletion& completion, const std::vector<Command>& all) {
    switch (completion.kind) {
    case ValueKind::None: return "COMPREPLY=()";
    case ValueKind::Words: {
        std::vector<std::string> words;
        for (const auto& [word, description] : completion.words) {
            words.emplace_back(word);
        }
        return fmt::format("COMPREPLY=($(compgen -W '{}' -- \"$cur\"))", join(words, " "));
    }
    case ValueKind::Paths: return "_frondelle_paths";
    case ValueKind::Revisions: return "COMPREPLY=($(compgen -W \"$(_frondelle_revisions)\" -- \"$cur\"))";
    case ValueKind::StashEntries: return "COMPREPLY=($(compgen -W \"$(_frondelle_stash_entries)\" -- \"$cur\"))";
    case ValueKind::Commands: {
        return fmt::format("COMPREPLY=($(compgen -W '{}' -- \"$cur\"))", join(subcommand_names(all), " "));
    }
    case ValueKind::RunOptions: return "COMPREPLY=($(compgen -W '--' -- \"$cur\"))";
    }
    return "COMPREPLY=()";
}

}  // namespace

std::string render_bash_completion(const std::vector<Command>& all) {
    const cli::CommandHelp flags = cli::init_flags_help();
    std::string out = fmt::format(R"~(# bash completion for frondelle {}, made from its help texts. Do not edit.

_frondelle_revisions() {{
    git for-each-ref --format='%(refname:short)' refs/heads refs/tags refs/remotes 2>/dev/null
    echo HEAD
}}

_frondelle_stash_entries() {{
    git stash list --format=%gd 2>/dev/null
}}

_frondelle_paths() {{
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
}}

)~",
                                  cli::program_version);

    // The value of an option, for every option that takes one; options that take several values
    // go on taking them until the next option.
    std::map<std::string, std::string> value_cases;
    std::vector<std::string> multiple;
    const auto add_values = [&](std::span<const cli::ArgHelp> options) {
        for (const auto& option : options) {
            if (!takes_value(option)) {
                continue;
            }
            const std::string pattern = join(option_names(option), "|");
            value_cases[pattern] = reply_for(value_completion(option), all);
            if (option.multiple && std::ranges::find(multiple, pattern) == multiple.end()) {
                multiple.push_back(pattern);
            }
        }
    };
    for (const auto& command : all) {
        add_values(command.help.options);
    }
    add_values(flags.options);

    out += "# Completes \"$cur\" as the value of the option $1; fails for an option that takes none.\n";
    out += "_frondelle_value() {\n    case $1 in\n";
    for (const auto& [pattern, reply] : value_cases) {
        out += fmt::format("        {}) {} ;;\n", pattern, reply);
    }
    out += "        *) return 1 ;;\n    esac\n}\n\n";

    out += R"~(_frondelle() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
    local n=${#words[@]} i

    # bash splits "--option=value" at the "=": the option is then one or two words back.
    local option=
    if [[ $cur == = && ${words[n-1]} == -* ]]; then
        option=${words[n-1]}
        cur=
    elif [[ ${words[n-1]} == = && ${words[n-2]} == -* ]]; then
        option=${words[n-2]}
    elif [[ ${words[n-1]} == -* ]]; then
        option=${words[n-1]}
    fi

    local command=run
    if (( n > 1 )); then
        case ${words[1]} in
)~";
    out += fmt::format("            {}) command=${{words[1]}} ;;\n", join(subcommand_names(all), "|"));
    out += R"~(        esac
    fi
    # After `init --` come the flags the hook runs with: a run's options.
    if [[ $command == init ]]; then
        for (( i = 2; i < n; i++ )); do
            [[ ${words[i]} == -- ]] && command=flags
        done
    fi

    if [[ $command == run || $command == flags ]]; then
        if [[ -n $option ]] && _frondelle_value "$option"; then
            return
        fi
        # Further values of an option that takes several.
        for (( i = n - 1; i > 0; i-- )); do
            case ${words[i]} in
)~";
    for (const auto& pattern : multiple) {
        out += fmt::format("                {}) _frondelle_value {}; return ;;\n", pattern,
                           pattern.substr(0, pattern.find('|')));
    }
    out += R"~(                -*|=) break ;;
            esac
        done
    fi

    # Words that are not options: how many the command has been given so far.
    local given=0
    for (( i = 2; i < n; i++ )); do
        [[ ${words[i]} != -* ]] && (( given++ ))
    done

    case $command in
)~";
    const auto command_case = [&](std::string_view label, const cli::CommandHelp& help, bool first_word_commands) {
        const std::string options = join(words_of(help.options), " ");
        out += fmt::format("        {})\n", label);
        if (first_word_commands) {
            out += fmt::format("            if (( n == 1 )) && [[ $cur != -* ]]; then\n"
                               "                COMPREPLY=($(compgen -W '{}' -- \"$cur\"))\n"
                               "                return\n            fi\n",
                               join(subcommand_names(all), " "));
        }
        std::string option_words = options;
        for (const auto& argument : help.arguments) {
            const ValueCompletion completion = value_completion(argument);
            if (completion.kind == ValueKind::RunOptions) {
                option_words += " --";
            } else if (completion.kind != ValueKind::None) {
                out += fmt::format("            if [[ $cur != -* ]] && (( given == 0 )); then\n"
                                   "                {}\n                return\n            fi\n",
                                   reply_for(completion, all));
            }
        }
        out += fmt::format("            COMPREPLY=($(compgen -W '{}' -- \"$cur\"))\n            ;;\n", option_words);
    };
    command_case("run", all.front().help, true);
    command_case("flags", flags, false);
    for (std::size_t i = 1; i < all.size(); ++i) {
        command_case(all[i].name, all[i].help, false);
    }
    out += "    esac\n}\n\ncomplete -F _frondelle frondelle\n";
    return out;
}

}  // namespace docs
