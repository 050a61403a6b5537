// `frondelle recover`, the hints that point to it, and the README's way to recover with git alone.

#include "crash_support.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// f is committed as "b", "B" is staged and "B\nBB" is in the working tree; the command kills
// frondelle while the staged content is in the working tree.
void make_killed_partially_staged_run(const TempRepo& repo) {
    repo.write(".frondelle.yml", "'*': sh -c 'kill -9 $PPID; sleep 5'\n");
    repo.commit_files({{"f", "b\n"}}, "initial");
    repo.write("f", "B\n");
    repo.git({"add", "f"});
    repo.write("f", "B\nBB\n");
}

TEST(Recover, PutsBackARunKilledWhileACommandRan) {
    TempRepo repo;
    make_killed_partially_staged_run(repo);
    repo.write("untracked.txt", "u\n");
    const auto before = test_support::take_snapshot(repo);
    ASSERT_EQ(frondelle(repo).status, 128 + SIGKILL);
    ASSERT_EQ(repo.read("f"), "B\n");

    const auto recovered = frondelle(repo, {"recover"});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_TRUE(contains(recovered.err, "[COMPLETED] Recovered")) << recovered.err;
    EXPECT_EQ(test_support::snapshot_difference(before, test_support::take_snapshot(repo)), "");
}

// Content staged after the kill, for a path whose index entry the recovery puts back, is saved
// in an entry of its own before the index is overwritten: `git add` after a crash is work too.
TEST(Recover, SavesWhatWasStagedSinceTheKillBeforeReplacingIt) {
    TempRepo repo;
    make_killed_partially_staged_run(repo);
    ASSERT_EQ(frondelle(repo).status, 128 + SIGKILL);
    repo.write("f", "NEW\n");
    repo.git({"add", "f"});

    const auto recovered = frondelle(repo, {"recover"});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(repo.git({"show", ":f"}), "B\n");
    EXPECT_EQ(repo.read("f"), "B\nBB\n");
    EXPECT_TRUE(contains(recovered.err, "Saved changes made during the run")) << recovered.err;
    EXPECT_EQ(repo.git({"show", "stash@{0}^2:f"}), "NEW\n");
}

// The README's plain-git procedure, run line by line as written there.
TEST(Recover, TheReadmeProcedureWithGitAloneRestoresTheState) {
    std::ifstream in(FRONDELLE_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto marker = readme.find("<!-- recovery with git alone -->");
    ASSERT_NE(marker, std::string::npos) << "the README has no marked recovery procedure";
    const auto start = readme.find("```sh\n", marker);
    const auto end = readme.find("```\n", start + 6);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string procedure = readme.substr(start + 6, end - start - 6);

    for (const char* scope : {"partial", "untracked"}) {
        SCOPED_TRACE(scope);
        TempRepo repo;
        repo.commit_files({{"g", "g\n"}}, "first");
        make_killed_partially_staged_run(repo);
        repo.write("g", "g\ndirty\n");
        repo.write("untracked.txt", "u\n");
        const auto before = test_support::take_snapshot(repo);
        ASSERT_EQ(frondelle(repo, {"--stash", scope}).status, 128 + SIGKILL);
        const std::string id = repo.rev_parse("refs/stash");

        std::string script = procedure;
        for (auto at = script.find("<id>"); at != std::string::npos; at = script.find("<id>")) {
            script.replace(at, 4, id);
        }
        const auto ran = repo.run({"sh", "-e", "-x", "-c", script});
        EXPECT_EQ(ran.status, 0) << script << "\n" << ran.out << ran.err;
        auto after = test_support::take_snapshot(repo);
        // The procedure sets aside what the run left behind as an entry of its own, and keeps the
        // backup until it is dropped by hand. The git directory keeps git's and the killed run's
        // bookkeeping (the next run takes over the latter).
        after.stash = before.stash;
        after.git_dir = before.git_dir;
        EXPECT_EQ(test_support::snapshot_difference(before, after), "") << script;
    }
}

// A revert that cannot finish names the command that finishes it; that command works once the
// obstacle is gone.
TEST(Recover, TheHintOfARevertThatCouldNotFinishWorks) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'rm b.txt; mkdir -p b.txt; echo x > b.txt/in; exit 1'\n");
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}});
    repo.write("a.txt", "A\n");
    repo.write("b.txt", "B\n");
    repo.git({"add", "a.txt", "b.txt"});
    repo.write("a.txt", "A\nunstaged a\n");
    repo.write("b.txt", "B\nunstaged b\n");
    repo.write("c.txt", "c\ndirty\n");
    const auto before = test_support::take_snapshot(repo);

    const auto run = frondelle(repo);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "[FAILED] Reverting to stashed state")) << run.err;
    EXPECT_TRUE(contains(run.err, "b.txt")) << run.err;
    EXPECT_FALSE(contains(run.err, "git stash apply")) << run.err;
    const std::string id = recover_id_in(run.err);
    ASSERT_NE(id, "") << run.err;
    // Every path that could be restored was.
    EXPECT_EQ(repo.read("a.txt"), "A\nunstaged a\n");
    EXPECT_EQ(repo.read("c.txt"), "c\ndirty\n");

    repo.remove("b.txt");
    const auto recovered = frondelle(repo, {"recover", id});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(test_support::snapshot_difference(before, test_support::take_snapshot(repo)), "");
}

// After an interrupted run, every later run and `init` say so in one line, with the command.
TEST(Recover, LaterRunsAndInitWarnAboutTheBackupOfAnInterruptedRun) {
    TempRepo repo;
    make_killed_partially_staged_run(repo);
    ASSERT_EQ(frondelle(repo).status, 128 + SIGKILL);
    const std::string id = repo.rev_parse("refs/stash");
    repo.write(".frondelle.yml", "'*': 'true'\n");

    const std::vector<std::vector<std::string>> commands{{}, {"--all"}, {"--unstaged"}, {"init"}};
    for (const auto& args : commands) {
        const auto result = frondelle(repo, args);
        SCOPED_TRACE(result.err);
        const std::string hint = recover_id_in(result.err);
        ASSERT_NE(hint, "");
        EXPECT_EQ(id.rfind(hint, 0), 0u) << "the hint names another entry";
        std::size_t lines = 0;
        std::istringstream stream(result.err);
        for (std::string line; std::getline(stream, line);) {
            if (contains(line, "frondelle recover")) {
                ++lines;
                EXPECT_TRUE(line.starts_with("[WARN] ")) << line;
                EXPECT_TRUE(contains(line, " ago")) << line;
            }
        }
        EXPECT_EQ(lines, 1u);
    }
    ASSERT_EQ(frondelle(repo, {"recover"}).status, 0);
    EXPECT_FALSE(contains(frondelle(repo, {"--all"}).err, "frondelle recover"));
}

TEST(Recover, RefusesWhatItCannotRecoverWithAClearError) {
    TempRepo repo;
    repo.commit_files({{"f", "b\n"}}, "initial");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    {
        const auto none = frondelle(repo, {"recover"});
        EXPECT_EQ(none.status, 1);
        EXPECT_TRUE(contains(none.err, "Error: found no frondelle backup of this working tree")) << none.err;
    }
    repo.write("f", "mine\n");
    repo.git({"stash", "-q"});
    const std::string own = repo.rev_parse("refs/stash");
    const Case cases[] = {
        {{"recover"}, "Error: found no frondelle backup of this working tree"},
        {{"recover", own}, "is not a frondelle backup"},
        {{"recover", "0123abc"}, "no stash entry 0123abc"},
        {{"recover", "a", "b"}, "unexpected argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = frondelle(repo, c.args);
        EXPECT_NE(result.status, 0);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    }
    EXPECT_EQ(repo.read("f"), "b\n");
    EXPECT_EQ(stash_entries(repo).size(), 1u);
}

// Linked worktrees share refs/stash: each recovers its own entry, and refuses the other's.
TEST(Recover, EachWorktreeRecoversItsOwnEntry) {
    TempRepo repo;
    make_killed_partially_staged_run(repo);
    repo.git({"add", ".frondelle.yml"});
    repo.git({"commit", "-q", "-m", "config"});
    repo.write("f", "C\n");
    repo.git({"add", "f"});
    repo.write("f", "C\nCC\n");
    const fs::path other = repo.root().parent_path() / "other";
    repo.git({"worktree", "add", "-q", "-b", "other", other.string()});
    repo.write("../other/f", "O\n");
    repo.run({"git", "add", "f"}, other);
    repo.write("../other/f", "O\nOO\n");
    const auto main_before = test_support::take_snapshot(repo);
    const auto other_before = test_support::take_snapshot(repo, other);

    ASSERT_EQ(frondelle(repo).status, 128 + SIGKILL);
    const std::string main_id = repo.rev_parse("refs/stash");
    ASSERT_EQ(frondelle(repo, {}, other).status, 128 + SIGKILL);
    const std::string other_id = repo.rev_parse("refs/stash");
    ASSERT_NE(main_id, other_id);

    const auto refused = frondelle(repo, {"recover", other_id.substr(0, 12)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "belongs to another working tree")) << refused.err;
    EXPECT_TRUE(contains(refused.err, other.string())) << refused.err;

    // The newest entry is the other worktree's; recover without an id still takes this one's.
    auto recovered = frondelle(repo, {"recover"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    recovered = frondelle(repo, {"recover"}, other);
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    auto main_after = test_support::take_snapshot(repo);
    auto other_after = test_support::take_snapshot(repo, other);
    EXPECT_EQ(test_support::snapshot_difference(main_before, main_after), "");
    EXPECT_EQ(test_support::snapshot_difference(other_before, other_after), "");
}

TEST(Recover, HasHelp) {
    TempRepo repo;
    const auto help = frondelle(repo, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "recover")) << help.out;
    const auto own = frondelle(repo, {"recover", "--help"});
    EXPECT_EQ(own.status, 0);
    EXPECT_TRUE(contains(own.out, "frondelle recover [ID]")) << own.out;
    const auto via_help = frondelle(repo, {"help", "recover"});
    EXPECT_EQ(via_help.status, 0);
    EXPECT_EQ(via_help.out, own.out);
}

}  // namespace
}  // namespace e2e
