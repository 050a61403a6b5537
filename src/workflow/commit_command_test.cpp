/*
 * Tests amends_last_commit against a table of argv vectors. The cases cover git's own options
 * before the subcommand, shortened long options, option values that look like --amend, a later
 * --no-amend, "--", and subcommands reached through an alias. Each case runs under a trace that
 * shows its arguments.
 */
#include "workflow/commit_command.hpp"

#include <gtest/gtest.h>

namespace workflow {
namespace {

TEST(CommitCommand, TellsAnAmendFromOtherCommits) {
    struct Case {
        std::vector<std::string> args;
        bool amends;
    };
    const Case cases[] = {
        {{"git", "commit", "--amend"}, true},
        {{"/usr/bin/git", "commit", "-q", "--amend", "--no-edit"}, true},
        {{"git", "-C", "sub", "-c", "core.quotePath=false", "commit", "--am"}, true},
        {{"git", "ci", "-m", "x"}, true},  // the alias below
        {{"git", "commit"}, false},
        {{"git", "commit", "-m", "--amend"}, false},
        {{"git", "commit", "-am", "--amend"}, false},
        {{"git", "commit", "--message", "--amend"}, false},
        {{"git", "commit", "-m--amend"}, false},
        {{"git", "commit", "--amend", "--no-amend"}, false},
        {{"git", "commit", "--no-am", "--amend"}, true},
        {{"git", "commit", "--", "--amend"}, false},
        {{"git", "commit", "--a"}, false},  // ambiguous to git: not ours to guess
        {{"git", "status", "--amend"}, false},
        {{"git", "-c", "commit", "status"}, false},
        {{"git", "co", "--amend"}, false},  // an alias that is no commit
        {{"git"}, false},
    };
    // "ci" expands to a commit that amends, which is why {"git", "ci", "-m", "x"} counts as
    // amending. "co" expands to something other than commit, so it is rejected.
    const AliasLookup alias = [](std::string_view name) -> std::optional<std::string> {
        if (name == "ci") {
            return "commit --amend -v";
        }
        if (name == "co") {
            return "checkout";
        }
        return std::nullopt;
    };
    // The joined arguments make a failing case easy to pick out among the others.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) {
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(amends_last_commit(c.args, alias), c.amends);
    }
}

}  // namespace
}  // namespace workflow
