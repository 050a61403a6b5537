/*
 * Turns the raw argument vector into either a Cli value or an Exit that carries the text and
 * status to finish with. parse looks only at the first argument to choose init, check, recover or
 * help, and otherwise reads the whole line as run options. Run options pass through precheck
 * first, then a CLI11 App whose options are registered from the ArgHelp records in help.cpp. After
 * that, the string-valued options are checked for UTF-8 and converted by the value parsers.
 * Errors, help requests and version requests all become an Exit: status 2 with a message and usage
 * hint on stderr, or status 0 with the text on stdout.
 */
#include "cli/parse.hpp"

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace cli {
namespace {

// The options that pick which files a run works on; at most one of them may be given.
constexpr std::array<std::string_view, 4> source_group{"diff", "unstaged", "files", "all"};
// The options that take exactly one value.
constexpr std::array<std::string_view, 4> single_value_options{"concurrent", "max-arg-length", "diff", "stash"};

// Builds the status-2 exit for a command-line error. The "error:" line is made lossy because the
// message may quote raw argument bytes, and the command's usage hint follows it.
Exit reject(const CommandHelp& command, std::string_view message) {
    // Arguments may be raw bytes; the terminal gets text.
    return Exit{.status = 2, .out = {}, .err = util::utf8::lossy(fmt::format("error: {}\n", message)) + render_usage_hint(command)};
}

// Produces a name list in the form CLI11 takes, such as "-u,--unstaged" or "--diff"; the short
// name comes only from the record.
std::string names_of(const ArgHelp& arg) {
    std::string names;
    if (arg.short_name != 0) {
        names = fmt::format("-{},", arg.short_name);
    }
    return names + fmt::format("--{}", arg.long_name);
}

// help and version count as flags even though they are not in options, so "--help=x" is rejected
// here too.
bool is_flag(std::string_view long_name, std::span<const ArgHelp> options) {
    return std::ranges::any_of(options, [&](const ArgHelp& arg) {
        return arg.long_name == long_name && arg.value_name.empty();
    }) || long_name == "help" || long_name == "version";
}

// A lone "-" is not an option; anything longer that starts with a dash is, including "--".
bool looks_like_option(std::string_view token) {
    return token.size() > 1 && token.front() == '-';
}

// The argument parser lets a flag take "=value" (even "--quiet=false") and lets `--files`
// swallow a following option as its first value. Both would quietly change what the user asked
// for, so they are rejected before the parser sees the command line.
std::optional<std::string> precheck(const std::vector<std::string>& tokens, std::span<const ArgHelp> options) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        // Everything after -- is positional and is left to the parser.
        if (token == "--") {
            break;
        }
        // Short options such as -q pass through, since only long spellings can carry "=value"
        // here.
        if (!token.starts_with("--")) {
            continue;
        }
        const std::size_t eq = token.find('=');
        // In "--quiet=false" the equals sign is at index 7, so the name is the 5 characters
        // "quiet". Without an equals sign, the name runs to the end of the token.
        const std::string_view name = token.substr(2, eq == std::string_view::npos ? token.npos : eq - 2);
        const bool has_value = eq != std::string_view::npos;
        if (has_value && is_flag(name, options)) {
            return fmt::format("unexpected value '{}' for '--{}' found; no more were expected", token.substr(eq + 1),
                               name);
        }
        const bool known = std::ranges::any_of(options, [&](const ArgHelp& arg) { return arg.long_name == name; });
        // A known option given as "=value" already carries its value, so there is no next token to
        // inspect.
        if (has_value || !known) {
            continue;  // the parser reports unknown options itself
        }
        // Skipping the value means it is not examined as an option here, so in "--diff --files"
        // the second token is taken as the diff value and not checked as --files.
        if (std::ranges::find(single_value_options, name) != single_value_options.end()) {
            ++i;  // its value, whatever it looks like
        } else if (name == "files") {
            // Example: "--files -q" and a bare trailing "--files" are both rejected, while
            // "--files -" is accepted because a lone dash is a path.
            if (i + 1 >= tokens.size() || looks_like_option(tokens[i + 1])) {
                return fmt::format("a value is required for '{}' but none was supplied", run_option("files").spelling());
            }
        }
    }
    return std::nullopt;
}

// Shows the offending value lossily, since it may be raw bytes, together with the option's
// spelling, such as "--stash <STASH>".
std::string invalid_value(std::string_view value, const ArgHelp& arg, std::string_view reason) {
    return fmt::format("invalid value '{}' for '{}': {}", util::utf8::lossy(value), arg.spelling(), reason);
}

constexpr std::string_view invalid_utf8 = "invalid UTF-8 was detected in one or more arguments";

// Parses the run options in `tokens` (the arguments after the program name). `command` names the
// program in usage lines; `with_version` adds -V/--version.
std::variant<Opts, Exit> parse_run(const std::vector<std::string>& tokens, const CommandHelp& command,
                                   bool with_version) {
    // Runs before CLI11 sees the tokens, so these mistakes are reported in this module's own
    // wording.
    if (auto message = precheck(tokens, run_options())) {
        return reject(command, *message);
    }

    CLI::App app;
    // -h and --help are separate CLI11 flags, so the exceptions they raise select the short or the
    // long rendering below. Their empty descriptions never appear, because render_help writes the
    // help.
    app.set_help_flag("-h", "");
    app.set_help_all_flag("--help", "");
    if (with_version) {
        app.set_version_flag("-V,--version", std::string(program_version), "");
    }

    Opts opts;
    // The values are read as strings so that the value parsers below can convert each one and word
    // its errors. These starting texts are what gets parsed when an option is absent; "true" and
    // "partial" match the defaults the help shows.
    std::string concurrent = "true";
    std::string max_arg_length = "0";
    std::string diff;
    std::string stash(stash_name(StashScope::Partial));
    // Keeps each registered CLI11 option by long name, for the exclusions below and for telling
    // whether --diff was given.
    std::map<std::string_view, CLI::Option*> by_name;
    const auto flag = [&](std::string_view name, bool& field) {
        by_name[name] = app.add_flag(names_of(run_option(name)), field);
    };
    const auto value = [&](std::string_view name, std::string& field) {
        // The record's value name becomes CLI11's type name for the option.
        by_name[name] = app.add_option(names_of(run_option(name)), field)->type_name(std::string(run_option(name).value_name));
    };
    flag("continue-on-error", opts.continue_on_error);
    value("concurrent", concurrent);
    value("max-arg-length", max_arg_length);
    value("diff", diff);
    flag("unstaged", opts.unstaged);
    // Registered separately because it fills the vector in opts directly, taking one or more
    // values.
    by_name["files"] = app.add_option(names_of(run_option("files")), opts.files)->expected(1, -1)->type_name("PATHS");
    flag("all", opts.all);
    value("stash", stash);
    flag("allow-empty", opts.allow_empty);
    flag("dry-run", opts.dry_run);
    flag("quiet", opts.quiet);
    flag("verbose", opts.verbose);

    // Each pair of the four source options excludes the other, six pairs in all, so giving any two
    // of them is a parse error.
    for (std::size_t i = 0; i < source_group.size(); ++i) {
        for (std::size_t j = i + 1; j < source_group.size(); ++j) {
            by_name[source_group[i]]->excludes(by_name[source_group[j]]);
        }
        // Nothing is stashed or staged in the other modes, so neither option means anything there.
        by_name["stash"]->excludes(by_name[source_group[i]]);
        by_name["allow-empty"]->excludes(by_name[source_group[i]]);
    }
    // quiet and verbose ask for opposite output, so at most one of them is allowed.
    by_name["quiet"]->excludes(by_name["verbose"]);

    // The parser wants the arguments last to first. It takes "--opt=" for a missing value; an
    // empty value is a value, and its own parser explains what is wrong with it.
    std::vector<std::string> reversed;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        // Matches only "--name=" where name takes exactly one value. substr drops the two dashes
        // and the equals sign, so "--stash=" (8 characters) yields "stash".
        const bool empty_value = it->starts_with("--") && it->ends_with("=") &&
                                 std::ranges::find(single_value_options, std::string_view(*it).substr(2, it->size() - 3)) !=
                                     single_value_options.end();
        if (empty_value) {
            // The empty value is pushed before the bare option name because the vector is
            // reversed. The parser therefore reads "--stash" followed by an empty value, and the
            // value parser below judges that empty string.
            reversed.emplace_back();
            reversed.push_back(it->substr(0, it->size() - 1));
        } else {
            reversed.push_back(*it);
        }
    }
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Short), .err = {}};
    } catch (const CLI::CallForAllHelp&) {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Long), .err = {}};
    } catch (const CLI::CallForVersion&) {
        return Exit{.status = 0, .out = fmt::format("{} {}\n", program_name, program_version), .err = {}};
    } catch (const CLI::ParseError& error) {
        return reject(command, error.what());
    }

    // Only `--files` values are paths and may be any bytes; everything else is text.
    for (const std::string* text : {&concurrent, &max_arg_length, &diff, &stash}) {
        if (!util::utf8::is_valid(*text)) {
            return reject(command, invalid_utf8);
        }
    }
    // Each value parser returns either the number or a reason, reached through error(), which is
    // wrapped into an invalid-value message.
    if (auto parsed = parse_concurrent(concurrent)) {
        opts.concurrent = *parsed;
    } else {
        return reject(command, invalid_value(concurrent, run_option("concurrent"), parsed.error()));
    }
    if (auto parsed = parse_max_arg_length(max_arg_length)) {
        opts.max_arg_length = *parsed;
    } else {
        return reject(command, invalid_value(max_arg_length, run_option("max-arg-length"), parsed.error()));
    }
    // Only a --diff that was actually given sets the optional, so the empty value from "--diff="
    // is kept as an empty range and not treated as absent.
    if (by_name["diff"]->count() > 0) {
        opts.diff = diff;
    }
    if (auto scope = parse_stash(stash)) {
        opts.stash = *scope;
    } else {
        // The reason lists the stash values in the same order as stash_values in help.cpp.
        return reject(command, invalid_value(stash, run_option("stash"), "possible values: partial, tracked, untracked"));
    }
    return opts;
}

// Example: "--force -- -q --all" sets force and gives the flags -q and --all. Without --, every
// token is read as an init option, so a stray -q is an error. The flags are checked here only for
// UTF-8; check_init_flags checks them as run options.
std::variant<Init, Exit> parse_init(const std::vector<std::string>& tokens) {
    const CommandHelp command = init_help();
    // Only the arguments after `--` are flags, so that a mistyped option of `init` is reported
    // instead of being written into the hook.
    const auto separator = std::ranges::find(tokens, std::string("--"));
    const std::vector<std::string> options(tokens.begin(), separator);
    Init init;
    if (separator != tokens.end()) {
        init.flags.assign(separator + 1, tokens.end());
    }
    // The span holds only --force, so for precheck it is the one known long option and, together
    // with help and version, one of the only flags that reject "=value".
    if (auto message = precheck(options, std::span<const ArgHelp>(&init_force_option(), 1))) {
        return reject(command, *message);
    }

    CLI::App app;
    app.set_help_flag("-h", "");
    app.set_help_all_flag("--help", "");
    app.add_flag(fmt::format("--{}", init_force_option().long_name), init.force);
    std::vector<std::string> reversed(options.rbegin(), options.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Short), .err = {}};
    } catch (const CLI::CallForAllHelp&) {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Long), .err = {}};
    } catch (const CLI::ParseError& error) {
        return reject(command, error.what());
    }
    // Checked after parsing, so a help request wins even when the flags contain bad bytes.
    for (const auto& flag : init.flags) {
        if (!util::utf8::is_valid(flag)) {
            return reject(command, invalid_value(flag, init_flags_argument(), "argument is not valid UTF-8"));
        }
    }
    return init;
}

// `check` takes no options but help.
std::optional<Exit> parse_check(const std::vector<std::string>& tokens) {
    // Only the first token is examined: "-h extra" prints help, and any other first token is
    // rejected.
    const CommandHelp command = check_help();
    if (tokens.empty()) {
        return std::nullopt;
    }
    if (tokens[0] == "-h") {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Short), .err = {}};
    }
    if (tokens[0] == "--help") {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Long), .err = {}};
    }
    return reject(command, fmt::format("unexpected argument '{}' found", tokens[0]));
}

// `recover` takes at most one entry and no options but help.
std::variant<Recover, Exit> parse_recover(const std::vector<std::string>& tokens) {
    const CommandHelp command = recover_help();
    Recover recover;
    // A help flag anywhere wins, so "recover stash@{0} -h" prints help instead of recovering.
    for (const auto& token : tokens) {
        if (token == "-h") {
            return Exit{.status = 0, .out = render_help(command, HelpDepth::Short), .err = {}};
        }
        if (token == "--help") {
            return Exit{.status = 0, .out = render_help(command, HelpDepth::Long), .err = {}};
        }
    }
    for (const auto& token : tokens) {
        // A second entry, or a token that looks like an option, is rejected; a lone dash is
        // accepted as an entry name.
        if (recover.id || (looks_like_option(token) && token != "-")) {
            return reject(command, fmt::format("unexpected argument '{}' found", token));
        }
        if (!util::utf8::is_valid(token)) {
            return reject(command, invalid_utf8);
        }
        recover.id = token;
    }
    return recover;
}

// Shows the long help of one named command, or the program's help when no name or "help" is given.
// When more than one name is given, the error reports the second.
Exit parse_help_command(const std::vector<std::string>& tokens) {
    const CommandHelp command = program_help();
    if (tokens.size() > 1) {
        return reject(command, fmt::format("unexpected argument '{}' found", tokens[1]));
    }
    if (tokens.empty() || tokens[0] == "help") {
        return Exit{.status = 0, .out = render_help(command, HelpDepth::Long), .err = {}};
    }
    if (tokens[0] == "init") {
        return Exit{.status = 0, .out = render_help(init_help(), HelpDepth::Long), .err = {}};
    }
    if (tokens[0] == "check") {
        return Exit{.status = 0, .out = render_help(check_help(), HelpDepth::Long), .err = {}};
    }
    if (tokens[0] == "recover") {
        return Exit{.status = 0, .out = render_help(recover_help(), HelpDepth::Long), .err = {}};
    }
    return reject(command, fmt::format("unrecognized subcommand '{}'", tokens[0]));
}

}  // namespace

// Treats args[0] as the program name. If args holds one element or none, tokens is empty and goes
// to parse_run like a run with no options.
ParseOutcome parse(const std::vector<std::string>& args) {
    // A subcommand is recognised only as the first argument: once a run option has been given,
    // `init` is just an unexpected word (or a `--files` value), never a switch to another job.
    const std::vector<std::string> tokens(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // Each subcommand parser gets the tokens after the subcommand name, and an Exit it returns is
    // passed on as is.
    if (!tokens.empty() && tokens[0] == "init") {
        auto init = parse_init({tokens.begin() + 1, tokens.end()});
        if (auto* exit = std::get_if<Exit>(&init)) {
            return std::move(*exit);
        }
        return Cli{.command = std::get<Init>(std::move(init)), .check = false, .recover = std::nullopt, .opts = {}};
    }
    if (!tokens.empty() && tokens[0] == "check") {
        if (auto exit = parse_check({tokens.begin() + 1, tokens.end()})) {
            return std::move(*exit);
        }
        return Cli{.command = std::nullopt, .check = true, .recover = std::nullopt, .opts = {}};
    }
    if (!tokens.empty() && tokens[0] == "recover") {
        auto recover = parse_recover({tokens.begin() + 1, tokens.end()});
        if (auto* exit = std::get_if<Exit>(&recover)) {
            return std::move(*exit);
        }
        return Cli{.command = std::nullopt, .check = false, .recover = std::get<Recover>(std::move(recover)), .opts = {}};
    }
    if (!tokens.empty() && tokens[0] == "help") {
        return parse_help_command({tokens.begin() + 1, tokens.end()});
    }
    // Anything else is a run, including an empty line. The program help supplies the usage for
    // errors, and -V is accepted only on this path.
    auto opts = parse_run(tokens, program_help(), true);
    if (auto* exit = std::get_if<Exit>(&opts)) {
        return std::move(*exit);
    }
    return Cli{.command = std::nullopt, .check = false, .recover = std::nullopt, .opts = std::get<Opts>(std::move(opts))};
}

// Checks the flags stored for the hook the way a run would parse them, but without -V and with
// usage naming "frondelle init --". Returns nothing when they are valid. An error or a help
// request comes back as the Exit it produced, and the parsed Opts are discarded.
std::optional<Exit> check_init_flags(const std::vector<std::string>& flags) {
    auto opts = parse_run(flags, init_flags_help(), false);
    if (auto* exit = std::get_if<Exit>(&opts)) {
        return std::move(*exit);
    }
    return std::nullopt;
}

}  // namespace cli
