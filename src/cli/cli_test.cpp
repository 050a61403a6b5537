/*
 * Tests the command-line parser through parse and check_init_flags, which yield either a parsed
 * Cli or an Exit carrying a status and the text for standard output and standard error. The main
 * test walks a table of argument lists. Each row either expects the Opts that a default Opts
 * becomes after a given edit, or a rejection with status 2 whose error holds a fragment, the usage
 * line and a pointer to '--help'. The other tests cover check, recover, init and help, the help
 * and version output, and how invalid UTF-8 in arguments shows in errors.
 */
#include "cli/help.hpp"
#include "cli/parse.hpp"
#include "cli/values.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cli {
namespace {

// Prepends the program name in argv[0]'s place, so each case lists only the arguments while parse
// still gets the whole vector.
std::vector<std::string> command_line(std::initializer_list<std::string> args) {
    std::vector<std::string> all{"frondelle"};
    all.insert(all.end(), args);
    return all;
}

// Brackets each argument so that empty strings and spaces stay visible in a failure's trace;
// {"--concurrent=", "x"} reads "[--concurrent=] [x] ".
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += "[" + arg + "] ";
    }
    return text;
}

// Every accepted command line with the Cli it gives, and every rejected one with a fragment of
// the error it must print.
TEST(Parse, CommandLinesGiveTheirOptionsOrAreRejected) {
    // A row is rejected when `error` is non-empty. Rejected rows leave `expected` empty, and it is
    // never called for them because the loop continues before reaching it.
    struct Case {
        std::vector<std::string> args;
        std::function<void(Opts&)> expected;  // applied to default Opts
        // The Init expected in Cli::command; empty for a plain run.
        std::optional<Init> init;
        std::string error;  // non-empty: rejected with this fragment
    };
    // `opts` only wraps a lambda so that each row's braced initializer gets a std::function.
    // `same` changes nothing, so the row expects a default Opts.
    const auto opts = [](std::function<void(Opts&)> f) { return f; };
    const auto same = opts([](Opts&) {});
    // The shared fragment for every --concurrent value that is neither true, false nor a positive
    // count.
    const std::string positive = "expected true, false, or a positive number";
    // The rows show that --concurrent true is the default and false means 1. 2305843009213693951
    // is the largest count accepted, and one more is rejected. --max-arg-length 0 is the default.
    // --files takes values up to the next option, and a repeated --files appends; non-UTF-8 bytes
    // and a word like "init" pass as paths, though --diff rejects such bytes. Flags take no
    // `=value`. Every conflicting pair is expected to mention "excludes".
    const std::vector<Case> cases = {
        {command_line({}), same, {}, ""},
        // --concurrent
        {command_line({"--concurrent", "true"}), same, {}, ""},
        {command_line({"--concurrent", "false"}), opts([](Opts& o) { o.concurrent = 1; }), {}, ""},
        {command_line({"--concurrent=+4"}), opts([](Opts& o) { o.concurrent = 4; }), {}, ""},
        {command_line({"--concurrent", "2305843009213693951"}),
         opts([](Opts& o) { o.concurrent = 2305843009213693951u; }), {}, ""},
        {command_line({"--concurrent", "2305843009213693952"}), {}, {}, positive},
        {command_line({"--concurrent", "18446744073709551616"}), {}, {}, positive},
        {command_line({"--concurrent", "0"}), {}, {}, "invalid value '0' for '--concurrent <NUM|BOOL>': " + positive},
        {command_line({"--concurrent", "TRUE"}), {}, {}, positive},
        {command_line({"--concurrent", "-1"}), {}, {}, positive},
        {command_line({"--concurrent="}), {}, {}, positive},
        {command_line({"--concurrent", " 4"}), {}, {}, positive},
        {command_line({"--concurrent"}), {}, {}, "--concurrent"},
        // --max-arg-length
        {command_line({"--max-arg-length", "0"}), same, {}, ""},
        {command_line({"--max-arg-length", "+4096"}), opts([](Opts& o) { o.max_arg_length = 4096; }), {}, ""},
        {command_line({"--max-arg-length="}), {}, {}, "cannot parse integer from empty string"},
        {command_line({"--max-arg-length", "12k"}), {}, {}, "invalid digit found in string"},
        {command_line({"--max-arg-length", "18446744073709551616"}), {}, {}, "number too large to fit in target type"},
        // --files
        {command_line({"--files", "a", "b", "--files", "c"}),
         opts([](Opts& o) { o.files = {"a", "b", "c"}; }), {}, ""},
        {command_line({"--files", "a", "-q"}), opts([](Opts& o) { o.files = {"a"}, o.quiet = true; }), {}, ""},
        {command_line({"--files", "bad\xff", "init"}), opts([](Opts& o) { o.files = {"bad\xff", "init"}; }), {}, ""},
        {command_line({"--files", "--all"}), {}, {}, "a value is required for '--files <PATHS>...'"},
        {command_line({"--files"}), {}, {}, "--files"},
        // other values
        {command_line({"--diff=main...HEAD"}), opts([](Opts& o) { o.diff = "main...HEAD"; }), {}, ""},
        {command_line({"--diff", "a", "--diff", "b"}), {}, {}, "--diff"},
        {command_line({"--diff", "HEAD\xff"}), {}, {}, "invalid UTF-8"},
        {command_line({"--stash", "untracked"}), opts([](Opts& o) { o.stash = StashScope::Untracked; }), {}, ""},
        {command_line({"--stash", "Tracked"}), {}, {}, "possible values: partial, tracked, untracked"},
        {command_line({"-uq"}), opts([](Opts& o) { o.unstaged = true, o.quiet = true; }), {}, ""},
        {command_line({"-a", "-v", "--continue-on-error"}),
         opts([](Opts& o) { o.all = true, o.verbose = true, o.continue_on_error = true; }), {}, ""},
        // flags take no value, not even "false"
        {command_line({"--quiet=false"}), {}, {}, "unexpected value 'false' for '--quiet'"},
        {command_line({"--all=true"}), {}, {}, "unexpected value 'true' for '--all'"},
        // conflicts
        {command_line({"--all", "--unstaged"}), {}, {}, "excludes"},
        {command_line({"--diff", "x", "--files", "y"}), {}, {}, "excludes"},
        {command_line({"--stash", "tracked", "--all"}), {}, {}, "excludes"},
        {command_line({"--unstaged", "--stash", "partial"}), {}, {}, "excludes"},
        {command_line({"-q", "-v"}), {}, {}, "excludes"},
        {command_line({"--allow-empty", "--dry-run"}),
         opts([](Opts& o) { o.allow_empty = true, o.dry_run = true; }), {}, ""},
        {command_line({"--dry-run", "--all"}), opts([](Opts& o) { o.dry_run = true, o.all = true; }), {}, ""},
        {command_line({"--allow-empty", "--files", "a"}), {}, {}, "excludes"},
        {command_line({"--dry-run=yes"}), {}, {}, "unexpected value 'yes' for '--dry-run'"},
        {command_line({"stray"}), {}, {}, "stray"},
        // init
        {command_line({"init"}), same, Init{}, ""},
        {command_line({"init", "--force"}), same, Init{.force = true, .flags = {}}, ""},
        {command_line({"init", "--", "--concurrent", "2", "-q"}), same,
         Init{.force = false, .flags = {"--concurrent", "2", "-q"}}, ""},
        {command_line({"init", "--force", "--", "--force"}), same, Init{.force = true, .flags = {"--force"}}, ""},
        {command_line({"init", "--quiet"}), {}, {}, "--quiet"},
        {command_line({"init", "--concurrent", "2"}), {}, {}, "--concurrent"},
        {command_line({"init", "-q", "--", "-v"}), {}, {}, "-q"},
        {command_line({"init", "stray", "--", "-q"}), {}, {}, "stray"},
        {command_line({"init", "--files"}), {}, {}, "not expected: --files"},
        {command_line({"init", "--", "ok", "bad\xff"}), {}, {}, "argument is not valid UTF-8"},
        {command_line({"-q", "init"}), {}, {}, "init"},
    };
    for (const auto& c : cases) {
        // Each row runs under its own trace, so a failure names its argument list.
        SCOPED_TRACE(describe(c.args));
        const ParseOutcome outcome = parse(c.args);
        if (!c.error.empty()) {
            const Exit* exit = std::get_if<Exit>(&outcome);
            // ASSERT returns from the whole test, so an unexpectedly accepted row stops all the
            // rows after it from being checked.
            ASSERT_NE(exit, nullptr) << "accepted";
            EXPECT_EQ(exit->status, 2);
            // A rejection prints nothing on standard output, only an error starting "error: " with
            // the usage and a pointer to '--help'.
            EXPECT_EQ(exit->out, "");
            EXPECT_NE(exit->err.find(c.error), std::string::npos) << exit->err;
            EXPECT_TRUE(exit->err.starts_with("error: ")) << exit->err;
            EXPECT_NE(exit->err.find("Usage: frondelle"), std::string::npos) << exit->err;
            EXPECT_NE(exit->err.find("'--help'"), std::string::npos) << exit->err;
            continue;
        }
        const Cli* cli = std::get_if<Cli>(&outcome);
        // When the row is unexpectedly rejected, the outcome must hold an Exit, and its error text
        // is printed.
        ASSERT_NE(cli, nullptr) << std::get<Exit>(outcome).err;
        Opts expected;
        // Applies the row's edit to a default Opts to build the expected options.
        c.expected(expected);
        EXPECT_EQ(cli->opts, expected);
        EXPECT_EQ(cli->command, c.init);
        // No row names `check`, so every accepted row must leave it false.
        EXPECT_FALSE(cli->check);
    }
}

TEST(Parse, CheckTakesNothingButHelp) {
    // `check` alone parses as a Cli with check set and no command.
    const ParseOutcome outcome = parse(command_line({"check"}));
    const Cli* check = std::get_if<Cli>(&outcome);
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->check);
    EXPECT_EQ(check->command, std::nullopt);

    // std::get throws if parse returned a Cli instead, which fails the test.
    const auto help = std::get<Exit>(parse(command_line({"check", "-h"})));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: frondelle check"), std::string::npos) << help.out;
    // `help check` and `check --help` must print the same text.
    EXPECT_EQ(std::get<Exit>(parse(command_line({"help", "check"}))).out,
              std::get<Exit>(parse(command_line({"check", "--help"}))).out);
    // Options, positional words and run options placed before the subcommand are all rejected with
    // status 2.
    for (const auto& args : {command_line({"check", "--all"}), command_line({"check", "x"}),
                             command_line({"-q", "check"})}) {
        SCOPED_TRACE(describe(args));
        const auto exit = std::get<Exit>(parse(args));
        EXPECT_EQ(exit.status, 2);
    }
}

// `recover` takes zero or one entry and keeps it as given, whether it is a short hash or a
// stash@{n} reference.
TEST(Parse, RecoverTakesAtMostOneEntry) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> id;
    };
    const Case accepted[] = {{command_line({"recover"}), std::nullopt},
                             {command_line({"recover", "1a2b3c4"}), "1a2b3c4"},
                             {command_line({"recover", "stash@{1}"}), "stash@{1}"}};
    for (const auto& c : accepted) {
        SCOPED_TRACE(describe(c.args));
        const ParseOutcome outcome = parse(c.args);
        const Cli* cli = std::get_if<Cli>(&outcome);
        ASSERT_NE(cli, nullptr);
        // Even without an id, `recover` is set, so it is told apart from a run by has_value and
        // not by the id.
        ASSERT_TRUE(cli->recover.has_value());
        EXPECT_EQ(cli->recover->id, c.id);
        EXPECT_FALSE(cli->check);
        EXPECT_EQ(cli->command, std::nullopt);
    }
    EXPECT_EQ(std::get<Exit>(parse(command_line({"help", "recover"}))).out,
              std::get<Exit>(parse(command_line({"recover", "--help"}))).out);
    // Two ids, any option, an id that is not UTF-8, and a run option before `recover` are all
    // rejected.
    for (const auto& args : {command_line({"recover", "a", "b"}), command_line({"recover", "--all"}),
                             command_line({"recover", "x\xff"}), command_line({"-q", "recover"})}) {
        SCOPED_TRACE(describe(args));
        EXPECT_EQ(std::get<Exit>(parse(args)).status, 2);
    }
}

TEST(Parse, ErrorsShowInvalidBytesAsReplacementCharacters) {
    const auto outcome = parse(command_line({"--concurrent", "4\xff"}));
    const auto& exit = std::get<Exit>(outcome);
    // The error text must be valid UTF-8 even though the argument is not.
    EXPECT_TRUE(util::utf8::is_valid(exit.err)) << exit.err;
    const auto init = std::get<Exit>(parse(command_line({"init", "--", "x\xfey"})));
    // After `init --`, the invalid byte appears as the replacement character U+FFFD, and the value
    // is blamed on '[FLAGS]...'.
    EXPECT_NE(init.err.find("invalid value 'x\xEF\xBF\xBDy' for '[FLAGS]...'"), std::string::npos) << init.err;
}

TEST(Parse, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const auto short_help = std::get<Exit>(parse(command_line({"-h"})));
    // --help still wins after other options, here a --diff value.
    const auto long_help = std::get<Exit>(parse(command_line({"--diff", "x", "--help"})));
    for (const auto* exit : {&short_help, &long_help}) {
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->err, "");
        // Both outputs open with the program's about line and list the subcommands, the possible
        // stash values, defaults and value names.
        EXPECT_TRUE(exit->out.starts_with(std::string(program_about) + "\n")) << exit->out;
        EXPECT_NE(exit->out.find("init     Install the pre-commit hook"), std::string::npos) << exit->out;
        EXPECT_NE(exit->out.find("check    Check every configuration file"), std::string::npos) << exit->out;
        EXPECT_NE(exit->out.find("recover  Put back the working tree and index"), std::string::npos) << exit->out;
        for (const auto& value : {"partial", "Only stash partially-staged files", "Also stash dirty tracked files",
                                  "Also stash untracked files", "[default: true]", "[default: partial]",
                                  "--concurrent <NUM|BOOL>", "--files <PATHS>...", "-u, --unstaged"}) {
            EXPECT_NE(exit->out.find(value), std::string::npos) << value;
        }
    }
    // For each run option, -h must show its short help. The opening help.size()+3 characters of
    // the long help must not appear, so -h never prints the long text.
    for (const auto& option : run_options()) {
        EXPECT_NE(short_help.out.find(option.help), std::string::npos) << option.long_name;
        if (!option.long_help.empty()) {
            EXPECT_EQ(short_help.out.find(option.long_help.substr(0, option.help.size() + 3)), std::string::npos)
                << option.long_name;
            // The long help keeps its paragraphs, each indented under the option.
            std::string paragraph(option.long_help.substr(option.long_help.rfind('\n') + 1));
            EXPECT_NE(long_help.out.find("\n          " + paragraph + "\n"), std::string::npos) << option.long_name;
        }
    }
    // Backticks in the help text are printed as they are.
    EXPECT_NE(long_help.out.find("`main...HEAD`"), std::string::npos);

    // -V and --version print only the name, the version and a newline.
    const auto version = std::get<Exit>(parse(command_line({"-V"})));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "frondelle 0.2.1\n");
    EXPECT_EQ(std::get<Exit>(parse(command_line({"--version"}))).out, "frondelle 0.2.1\n");
}

TEST(Parse, InitAndHelpCommandShowTheirOwnHelp) {
    const auto init_short = std::get<Exit>(parse(command_line({"init", "-h"})));
    EXPECT_EQ(init_short.status, 0);
    EXPECT_NE(init_short.out.find("Install the pre-commit hook"), std::string::npos);
    EXPECT_NE(init_short.out.find("Overwrite an existing pre-commit hook"), std::string::npos);
    EXPECT_NE(init_short.out.find("Flags the hook runs frondelle with"), std::string::npos);
    // `init -h` lists init's own options and the FLAGS argument, not a run's options such as
    // --concurrent.
    EXPECT_EQ(init_short.out.find("--concurrent"), std::string::npos) << init_short.out;

    const auto init_long = std::get<Exit>(parse(command_line({"help", "init"})));
    EXPECT_EQ(init_long.status, 0);
    // `help init` prints init's long help, including this sentence.
    EXPECT_NE(init_long.out.find("Any flag accepted by a normal run is written into the hook and applies to every commit."),
              std::string::npos)
        << init_long.out;

    // `help` alone equals --help, and an unknown command after `help` is rejected with status 2.
    EXPECT_EQ(std::get<Exit>(parse(command_line({"help"}))).out, std::get<Exit>(parse(command_line({"--help"}))).out);
    EXPECT_EQ(std::get<Exit>(parse(command_line({"help", "nope"}))).status, 2);
}

TEST(CheckInitFlags, ParsesTheFlagsAsARunUnderTheInitName) {
    // nullopt means the flags parse as a run; any other result is the Exit that `init` would
    // report.
    EXPECT_EQ(check_init_flags({}), std::nullopt);
    EXPECT_EQ(check_init_flags({"--concurrent", "2", "-q", "--stash=untracked"}), std::nullopt);

    for (const auto& flags : std::vector<std::vector<std::string>>{
             {"--concurrent", "0"}, {"-q", "-v"}, {"init"}, {"-V"}, {"--bogus"}}) {
        SCOPED_TRACE(describe(flags));
        const auto exit = check_init_flags(flags);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, 2);
        EXPECT_NE(exit->err.find("Usage: frondelle init -- [OPTIONS]"), std::string::npos) << exit->err;
    }

    // --help among the flags gives status 0 and lists the run's options under init's usage, with
    // no --version.
    const auto help = check_init_flags({"-q", "--help"});
    ASSERT_TRUE(help.has_value());
    EXPECT_EQ(help->status, 0);
    EXPECT_NE(help->out.find("Usage: frondelle init -- [OPTIONS]"), std::string::npos);
    EXPECT_NE(help->out.find("--max-arg-length <NUM>"), std::string::npos);
    EXPECT_EQ(help->out.find("--version"), std::string::npos);
}

}  // namespace
}  // namespace cli
