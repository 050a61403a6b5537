// Completion for zsh: the function `_frondelle` for the completion system, built on
// `_arguments`. Installed under the name `_frondelle` in a directory of `fpath`, or sourced.
#include "docs/model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace docs {

namespace {

// Text inside a single-quoted shell word.
std::string single_quoted_body(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

// The explanation of an option, the part of its `_arguments` word between `[` and `]`.
std::string explanation(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ']' || c == '[' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return single_quoted_body(out);
}

std::string action_for(const ValueCompletion& completion) {
    switch (completion.kind) {
    case ValueKind::None: return " ";
    case ValueKind::Words: {
        std::vector<std::string> words;
        for (const auto& [word, description] : completion.words) {
            std::string quoted;
            for (const char c : description) {
                if (c == '"' || c == '\\') {
                    quoted += '\\';
                }
                quoted += c;
            }
            words.push_back(fmt::format("{}\\:\"{}\"", word, single_quoted_body(quoted)));
        }
        return fmt::format("(({}))", join(words, " "));
    }
    case ValueKind::Paths: return "_files";
    case ValueKind::Revisions: return "_frondelle_revisions";
    case ValueKind::StashEntries: return "_frondelle_stash_entries";
    case ValueKind::Commands: return "_frondelle_commands";
    case ValueKind::RunOptions: return "(--)";
    }
    return " ";
}

// The `_arguments` words that describe the options, one per line, as words of an array.
std::string option_specs(std::span<const cli::ArgHelp> options, std::string_view indent) {
    std::string out;
    for (const auto& option : options) {
        const auto names = option_names(option);
        const std::string help = explanation(option.help);
        // Help and version end the command line: nothing else is offered with them.
        const bool ends = option.long_name == "help" || option.long_name == "version";
        std::string exclusion;
        if (ends) {
            exclusion = "'(- *)'";
        } else if (names.size() > 1) {
            exclusion = fmt::format("'({})'", fmt::join(names, " "));
        }
        std::string name_part = names.size() > 1 ? fmt::format("{{{}}}", fmt::join(names, ",")) : names.front();
        if (!takes_value(option)) {
            out += fmt::format("{}{}{}'[{}]'\n", indent, exclusion, name_part, help);
            continue;
        }
        const std::string action = single_quoted_body(action_for(value_completion(option)));
        if (option.multiple) {
            // Repeatable, and its values go on until the next option.
            out += fmt::format("{}'*'{}'[{}]:*-*:{}:{}'\n", indent, name_part, help, option.value_name, action);
        } else {
            out += fmt::format("{}{}{}'=[{}]:{}:{}'\n", indent, exclusion, name_part, help, option.value_name,
                               action);
        }
    }
    return out;
}

std::string argument_specs(const cli::CommandHelp& help, std::string_view indent) {
    std::string out;
    for (std::size_t i = 0; i < help.arguments.size(); ++i) {
        const auto& argument = help.arguments[i];
        out += fmt::format("{}'{}::{}:{}'\n", indent, i + 1, argument.value_name,
                           single_quoted_body(action_for(value_completion(argument))));
    }
    return out;
}

}  // namespace

std::string render_zsh_completion(const std::vector<Command>& all) {
    std::string out = fmt::format(R"~(#compdef frondelle
# zsh completion for frondelle {}, made from its help texts. Do not edit.

_frondelle_revisions() {{
  local -a revisions
  revisions=(HEAD ${{(f)"$(git for-each-ref --format='%(refname:short)' refs/heads refs/tags refs/remotes 2>/dev/null)"}})
  _wanted revisions expl revision compadd -a revisions
}}

_frondelle_stash_entries() {{
  local -a entries
  entries=(${{(f)"$(git stash list --format=%gd 2>/dev/null)"}})
  _wanted stash-entries expl 'stash entry' compadd -a entries
}}

_frondelle_commands() {{
  local -a commands=(
)~",
                                  cli::program_version);
    for (std::size_t i = 1; i < all.size(); ++i) {
        std::string name(all[i].name);
        out += fmt::format("    '{}:{}'\n", name, single_quoted_body(all[i].help.about));
    }
    out += "  )\n  _describe -t commands command commands\n}\n\n";

    // The flags `init` writes into the hook are a run's options.
    out += "_frondelle_init_flags() {\n  local -a specs=(\n";
    out += option_specs(cli::init_flags_help().options, "    ");
    out += "  )\n  _arguments -s $specs\n}\n\n";

    for (std::size_t i = 1; i < all.size(); ++i) {
        const Command& command = all[i];
        out += fmt::format("_frondelle_{}() {{\n", command.name);
        const bool has_flags = std::ranges::any_of(command.help.arguments, [](const cli::ArgHelp& a) {
            return value_completion(a).kind == ValueKind::RunOptions;
        });
        if (has_flags) {
            out += R"~(  local i
  for (( i = 2; i < CURRENT; i++ )); do
    if [[ $words[i] == -- ]]; then
      words=("frondelle" "${(@)words[i+1,-1]}")
      (( CURRENT -= i - 1 ))
      _frondelle_init_flags
      return
    fi
  done
)~";
        }
        out += "  local -a specs=(\n";
        out += option_specs(command.help.options, "    ");
        out += argument_specs(command.help, "    ");
        out += "  )\n  _arguments -s $specs\n}\n\n";
    }

    out += "_frondelle() {\n";
    out += "  if (( CURRENT > 2 )); then\n    case $words[2] in\n";
    const std::string names = join(subcommand_names(all), "|");
    out += fmt::format(R"~(      ({})
        local command=$words[2]
        shift words
        (( CURRENT-- ))
        curcontext="${{curcontext%:*:*}}:frondelle-$command:"
        _frondelle_$command
        return
        ;;
    esac
  fi
)~",
                       names);
    out += "  local -a specs=(\n";
    out += option_specs(all.front().help.options, "    ");
    out += "  )\n";
    out += "  # A command only as the first word.\n";
    out += "  (( CURRENT == 2 )) && specs+=(': :_frondelle_commands')\n";
    out += "  _arguments -s $specs\n}\n\n";
    out += R"~(if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _frondelle "$@"
else
  compdef _frondelle frondelle
fi
)~";
    return out;
}

}  // namespace docs
