// The command line and the entry point, seen from outside: the built program's output streams
// and exit status.
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::ProcessResult;
using test_support::TempRepo;

// Runs the built program with `args` through the repository's process runner, in `cwd` when one is
// given; the binary path is inserted first as the program's own name.
ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    args.insert(args.begin(), FRONDELLE_BINARY);
    return repo.run(args, cwd);
}

// Counts every occurrence, overlapping ones included, because each search restarts one past the
// last hit: "aa" in "aaaa" counts 3.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Version and help must work without any repository and leave standard error empty.
TEST(CommandLine, VersionAndHelpGoToStandardOutputOutsideAnyRepository) {
    TempRepo repo;
    const auto outside = repo.home();  // not inside the repository
    const auto version = frondelle(repo, {"--version"}, outside);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "frondelle 0.2.1\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(frondelle(repo, {"-V"}, outside).out, "frondelle 0.2.1\n");

    const auto short_help = frondelle(repo, {"-h"}, outside);
    const auto long_help = frondelle(repo, {"--help"}, outside);
    // Both help forms must share the opening summary and the option descriptions.
    for (const auto* help : {&short_help, &long_help}) {
        EXPECT_EQ(help->status, 0);
        EXPECT_EQ(help->err, "");
        EXPECT_TRUE(help->out.starts_with("Run commands like linters and formatters on staged git files\n"));
        EXPECT_NE(help->out.find("Lint the given paths instead of the staged files"), std::string::npos);
        EXPECT_NE(help->out.find("Also stash untracked files"), std::string::npos);
    }
    // Only the long help carries the paragraphs.
    EXPECT_EQ(short_help.out.find("Nothing is stashed and nothing is staged."), std::string::npos);
    EXPECT_NE(long_help.out.find("Nothing is stashed and nothing is staged."), std::string::npos);
}

TEST(CommandLine, RejectedCommandLinesExitWithTwoAndTouchNothing) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    // Clashing flags, a zero or missing count, flags on the wrong side of init, a bad argument
    // after it, and an unknown command: each is a usage error.
    const std::vector<std::vector<std::string>> cases = {
        {"-q", "-v"},
        {"--concurrent", "0"},
        {"--concurrent"},
        {"--all", "--unstaged"},
        {"--stash", "tracked", "--diff", "HEAD"},
        {"--files", "--all"},
        {"-q", "init"},
        {"init", "--quiet"},
        {"init", "--", "--concurrent", "TRUE"},
        {"init", "--", "bad\xff"},
        {"unknown"},
    };
    for (const auto& args : cases) {
        // Names the case by its first and last argument, so a one-word case shows that word twice.
        SCOPED_TRACE(args.front() + " " + args.back());
        const auto result = frondelle(repo, args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        EXPECT_NE(result.err.find("Usage: frondelle"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
    // Checked once after all the cases: none of them installed the hook, changed the tree or
    // index, or stashed anything.
    EXPECT_FALSE(repo.exists(".git/hooks/pre-commit"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

TEST(CommandLine, InvalidInitFlagsAreReportedUnderTheInitName) {
    TempRepo repo;
    // Flags after `--` go to init's own parser, so both the message and the usage line name init.
    const auto result = frondelle(repo, {"init", "--", "--concurrent", "0"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("expected true, false, or a positive number"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage: frondelle init -- [OPTIONS]"), std::string::npos) << result.err;

    // Asking for help among the flags shows what the flags may be, and installs nothing.
    const auto help = frondelle(repo, {"init", "--", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--max-arg-length <NUM>"), std::string::npos) << help.out;
    EXPECT_FALSE(repo.exists(".git/hooks/pre-commit"));
}

// A run outside a repository is a runtime failure rather than a usage error: status 1 and a single
// `Error: ` line, unlike the `error: ` of rejected command lines, with or without -q.
TEST(CommandLine, RunOutsideARepositoryFailsWithOneErrorLine) {
    TempRepo repo;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
        const auto result = frondelle(repo, args, repo.home());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(count(result.err, "Error: "), 1) << result.err;
    }
}

}  // namespace
