// One run per working tree, no temporary files left in the working tree by a killed run, and the
// small faults: a burst of signals after a revert, a held stash lock, the hook's last line.

#include "crash_support.hpp"

#include <signal.h>

namespace e2e {
namespace {

// a.txt partially staged; the command waits for the test.
void make_waiting_run(const TempRepo& repo) {
    repo.write(".frondelle.yml", "'*.txt': ./tools/wait\n");
    repo.write("tools/wait", waiting_command, true);
    repo.git({"add", ".frondelle.yml", "tools/wait"});
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "A\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "A\nunstaged\n");
}

TEST(RunLock, ASecondRunInTheSameWorkingTreeFailsAtOnceNamingTheFirst) {
    TempRepo repo;
    make_waiting_run(repo);
    const fs::path other = repo.root().parent_path() / "other";
    repo.git({"worktree", "add", "-q", "-b", "other", other.string()});
    repo.write("../other/a.txt", "other\n");
    repo.run({"git", "add", "a.txt"}, other);

    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    test_support::BackgroundProcess first({FRONDELLE_BINARY}, options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));

    const auto second = frondelle(repo);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(contains(second.err, "Error: another frondelle run (process " + std::to_string(first.pid()) +
                                         ") is working in this working tree"))
        << second.err;
    // Other worktrees are not affected (its command finds ../go already there when it starts).
    repo.write("../go", "0");
    const auto elsewhere = frondelle(repo, {}, other);
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;

    const auto result = first.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "A\n");
    EXPECT_EQ(repo.read("a.txt"), "A\nunstaged\n");
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

TEST(RunLock, TheLockOfAKilledRunIsTakenOver) {
    TempRepo repo;
    make_waiting_run(repo);
    repo.write("../go", "0");
    ASSERT_EQ(frondelle_crashing_at(repo, "backed-up").status, 128 + SIGKILL);
    const auto next = frondelle(repo);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(contains(next.err, "another frondelle run")) << next.err;
}

// Killed while a file was being written: no temporary file in the working tree for `git add -A`
// to pick up, and the next run clears what the killed one left elsewhere.
TEST(RunLock, AKilledRunLeavesNoTemporaryFileInTheWorkingTree) {
    for (const char* at : {"hiding>file-temp", "restoring>file-temp"}) {
        SCOPED_TRACE(at);
        TempRepo repo;
        make_waiting_run(repo);
        repo.write("../go", "0");
        const std::string listed_before = repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"});
        ASSERT_EQ(frondelle_crashing_at(repo, at).status, 128 + SIGKILL);
        EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"}).find(".frondelle-"),
                  std::string::npos);
        const auto before_recover = test_support::take_snapshot(repo);
        for (const auto& [path, what] : before_recover.files) {
            EXPECT_FALSE(contains(path, ".frondelle-")) << path;
        }
        const auto recovered = frondelle(repo, {"recover"});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"}), listed_before);
        // Nothing of the killed run is left in the git directory either.
        const auto after = test_support::take_snapshot(repo);
        for (const auto& [path, what] : after.git_dir) {
            EXPECT_FALSE(contains(path, "frondelle")) << path;
            EXPECT_FALSE(path.ends_with(".lock")) << path;
        }
    }
}

// Killed while a merge driver runs on its temporary copies of a file: none of them is left in the
// working tree, and recover puts everything back.
TEST(RunLock, AKilledMergeDriverLeavesNoTemporaryFileInTheWorkingTree) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'for f; do sed s/^one$/ONE/ \"$f\" > ../edit && cat ../edit > \"$f\"; done' sh\n");
    repo.write(".gitattributes", "*.txt merge=killer\n");
    repo.git({"add", ".frondelle.yml", ".gitattributes"});
    repo.git({"config", "merge.killer.driver", "ls -a %A > ../driver-saw; kill -9 $PPID; sleep 5"});
    repo.commit_files({{"a.txt", "one\n2\n3\n4\n5\n"}});
    repo.write("a.txt", "one\n2\n3\n4\n5 staged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "one\n2\n3\n4\n5 staged\nunstaged\n");
    const auto before = test_support::take_snapshot(repo);

    ASSERT_EQ(frondelle(repo).status, 128 + SIGKILL);
    EXPECT_TRUE(contains(repo.read("../driver-saw"), ".merge_file_")) << "the driver did not run";
    EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"}).find(".merge_file_"),
              std::string::npos);
    const auto recovered = frondelle(repo, {"recover"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    expect_recovered_as_before(repo, before);
}

// Ctrl-C pressed again and again: the first cancels and reverts, the later ones change nothing,
// and the run still ends with status 1, not death by signal.
TEST(Signals, ABurstOfInterruptsAfterTheRevertStillEndsWithStatusOne) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'kill -INT $PPID; sleep 5'\n");
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "A\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "A\nunstaged\n");
    const auto result = repo.run({FRONDELLE_CRASHABLE}, {},
                                 {{"FRONDELLE_CRASH_AT", "run-ended"}, {"FRONDELLE_CRASH_SIGNAL", "INT"}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "[COMPLETED] Reverting to stashed state")) << result.err;
    EXPECT_EQ(repo.read("a.txt"), "A\nunstaged\n");
}

TEST(Faults, AHeldStashLockIsNamedInTheError) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "A\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "A\nunstaged\n");
    repo.write(".git/refs/stash.lock", "");
    const auto result = frondelle(repo);
    EXPECT_EQ(result.status, 1);
    const auto error = result.err.find("Error: ");
    ASSERT_NE(error, std::string::npos) << result.err;
    const std::string line = result.err.substr(error, result.err.find('\n', error) - error);
    EXPECT_TRUE(contains(line, "refs/stash.lock")) << line;
    EXPECT_FALSE(line.ends_with(": ") || line.ends_with(":")) << line;
    EXPECT_EQ(repo.read("a.txt"), "A\nunstaged\n");
}

// A held index lock is found before anything is backed up or run, not after every command ran:
// also the lock of the index `git commit -a` gives its hook.
TEST(Faults, AHeldIndexLockStopsTheRunBeforeAnyCommand) {
    for (const bool commit_all : {false, true}) {
        SCOPED_TRACE(commit_all ? "index named by GIT_INDEX_FILE" : "the repository's index");
        TempRepo repo;
        repo.write(".frondelle.yml", "'*.txt': sh -c 'touch ../ran' sh\n");
        repo.commit_files({{"a.txt", "a\n"}});
        repo.write("a.txt", "A\n");
        repo.git({"add", "a.txt"});
        repo.write("a.txt", "A\nunstaged\n");
        std::map<std::string, std::optional<std::string>> env;
        if (commit_all) {
            fs::copy_file(repo.root() / ".git/index", repo.root() / ".git/next-index");
            env["GIT_INDEX_FILE"] = (repo.root() / ".git/next-index").string();
        }
        const std::string lock = commit_all ? ".git/next-index.lock" : ".git/index.lock";
        repo.write(lock, "held");
        const auto before = test_support::take_snapshot(repo);
        const auto result = frondelle(repo, {}, {}, env);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err,
                             "Error: Unable to create '" + (repo.root() / lock).string() + "': File exists\n"))
            << result.err;
        EXPECT_FALSE(repo.exists("../ran"));
        EXPECT_FALSE(contains(result.err, "Backing up")) << result.err;
        EXPECT_EQ(test_support::snapshot_difference(before, test_support::take_snapshot(repo)), "");
    }
}

TEST(Hook, TheInstalledHookEndsWithALineFeed) {
    TempRepo repo;
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho mine\n# frondelle begin\nold\n# frondelle end");
    for (int i = 0; i < 2; ++i) {
        const auto result = frondelle(repo, {"init"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string hook = repo.read(".git/hooks/pre-commit");
        EXPECT_TRUE(hook.ends_with("# frondelle end\n")) << hook;
        EXPECT_TRUE(hook.starts_with("#!/bin/sh\necho mine\n")) << hook;
    }
}

}  // namespace
}  // namespace e2e
