#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::TempRepo;

// A repository whose pre-commit hook runs frondelle, with a formatter that strips trailing
// blanks and a linter that rejects files containing "BAD".
void set_up(const TempRepo& repo) {
    repo.write(".frondelle.yml",
               "'*.txt':\n"
               "  - ./tools/strip\n"
               "  - ./tools/reject-bad\n");
    repo.write("tools/strip", "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.write("tools/reject-bad", "#!/bin/sh\nif grep -l BAD \"$@\"; then exit 1; fi\n", true);
    // The staged edits below change the first line beyond the blanks the formatter strips, so the
    // fixed commit is not empty.
    repo.commit_files({{"a.txt", "0\n2\n3\n4\n5\n"}, {"b.txt", "b\n"}}, "initial");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "tools"});
    auto installed = repo.run({FRONDELLE_BINARY, "init"});
    ASSERT_EQ(installed.status, 0) << installed.err;
}

std::string state(const TempRepo& repo) {
    return repo.git({"status", "--porcelain=v2", "--untracked-files=all"}) + repo.git({"ls-files", "--stage"}) +
           repo.git({"stash", "list"}) + repo.git({"rev-parse", "HEAD"});
}

TEST(CommitHook, FixLandsInTheCommitAndUnstagedEditsSurvive) {
    TempRepo repo;
    set_up(repo);
    repo.write("a.txt", "1  \n2\n3\n4\n5\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "1  \n2\n3\n4\n5\nunstaged\n");
    auto commit = repo.git_result({"commit", "-q", "-m", "edit"});
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "1\n2\n3\n4\n5\n");
    EXPECT_EQ(repo.read("a.txt"), "1\n2\n3\n4\n5\nunstaged\n");
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

// The working tree and the index are as before. The formatter's fix, undone by the revert, is the
// commands' own output: nothing keeps it and nothing is said about it.
TEST(CommitHook, FailingLinterAbortsTheCommitAndChangesNothing) {
    TempRepo repo;
    set_up(repo);
    repo.write("a.txt", "1  \nBAD\n3\n4\n5\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "1  \nBAD\n3\n4\n5\nunstaged\n");
    const std::string before = state(repo);
    auto commit = repo.git_result({"commit", "-q", "-m", "edit"});
    EXPECT_NE(commit.status, 0);
    EXPECT_NE(commit.err.find("FAILED"), std::string::npos) << commit.err;
    EXPECT_EQ(commit.err.find("Saved changes"), std::string::npos) << commit.err;
    EXPECT_EQ(state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "1  \nBAD\n3\n4\n5\nunstaged\n");
}

// `git commit -a` and `git commit -- <path>` run the hook on an index of their own, named by
// GIT_INDEX_FILE, while git holds the lock on the real one.
TEST(CommitHook, FixLandsWithCommitAllAndWithPathsOnly) {
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "commit -a" : "commit -- a.txt");
        TempRepo repo;
        set_up(repo);
        repo.write("a.txt", "1  \n2\n3\n4\n5\n");
        repo.write("b.txt", "b changed, not committed\n");
        auto commit = all ? repo.git_result({"commit", "-q", "-a", "-m", "edit"})
                          : repo.git_result({"commit", "-q", "-m", "edit", "--", "a.txt"});
        ASSERT_EQ(commit.status, 0) << commit.err;
        EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "1\n2\n3\n4\n5\n");
        EXPECT_EQ(repo.read("a.txt"), "1\n2\n3\n4\n5\n");
        EXPECT_EQ(repo.git({"stash", "list"}), "");
        // With paths, git commits from an index of its own and then writes back the real index it
        // prepared before the hook ran, so only the commit and the working tree carry the fix.
        if (all) {
            EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        } else {
            EXPECT_EQ(repo.git({"diff", "HEAD", "--", "a.txt"}), "");
            EXPECT_EQ(repo.git({"diff", "--", "b.txt"}).empty(), false);
        }
    }
}

// The formatter takes out the only staged change, leaving the tree as HEAD has it: a plain commit
// would be empty and is refused, but `git commit --amend` rewords HEAD, which git does.
TEST(CommitHook, AmendingWithNothingLeftToChangeRewordsTheCommit) {
    TempRepo repo;
    set_up(repo);
    const std::string head_tree = repo.rev_parse("HEAD^{tree}");
    repo.write("b.txt", "b   \n");
    repo.git({"add", "b.txt"});

    const auto plain = repo.git_result({"commit", "-q", "-m", "nothing"});
    EXPECT_NE(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("the commit would be empty"), std::string::npos) << plain.err;
    EXPECT_EQ(repo.git({"show", ":b.txt"}), "b   \n");

    for (const char* amend : {"--amend", "--amen"}) {
        SCOPED_TRACE(amend);
        repo.write("b.txt", "b   \n");
        repo.git({"add", "b.txt"});
        const auto reworded = repo.git_result({"commit", "-q", amend, "-m", std::string("reworded ") + amend});
        ASSERT_EQ(reworded.status, 0) << reworded.err;
        EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), std::string("reworded ") + amend + "\n");
        EXPECT_EQ(repo.rev_parse("HEAD^{tree}"), head_tree);
        EXPECT_EQ(repo.read("b.txt"), "b\n");
        EXPECT_EQ(repo.git({"stash", "list"}), "");
    }
}

}  // namespace
