// The stash is shared: with other git processes, with the other linked worktrees, and with the
// user's own entries. A run that ended well is never later taken for an interrupted one, and
// nothing is saved in an entry of its own unless it exists nowhere else.

#include "crash_support.hpp"

#include <signal.h>

namespace e2e {
namespace {

// Runs that end with every byte somewhere the user can find it (the backup, the index, the
// working tree) leave no entry behind and say nothing about saving.
TEST(Saving, NothingIsSavedThatExistsElsewhere) {
    struct Case {
        const char* name;
        const char* config;          // a .frondelle.yml
        const char* setting;         // a git config setting "key=value", or ""
        int files;                   // partially staged files, each "<i>.txt"
        int status;
    };
    // The formatter upper-cases the first line; the unstaged edit changes the same line, so the
    // fix cannot be merged into it (or the file is too big to try).
    const Case cases[] = {
        {"fixes that conflict with unstaged edits", "'*.txt': sh -c 'sed -i 1s/.*/FIXED/ \"$@\"' sh\n", "", 20, 0},
        {"a file over core.bigFileThreshold", "'*.txt': sh -c 'sed -i 1s/.*/FIXED/ \"$@\"' sh\n",
         "core.bigFileThreshold=8", 1, 0},
        {"a failing command that fixed its files", "'*.txt': sh -c 'sed -i 1s/.*/FIXED/ \"$@\"; exit 1' sh\n", "", 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.write(".frondelle.yml", c.config);
        repo.git({"add", ".frondelle.yml"});
        if (*c.setting != '\0') {
            const std::string setting = c.setting;
            repo.git({"config", setting.substr(0, setting.find('=')), setting.substr(setting.find('=') + 1)});
        }
        for (int i = 0; i < c.files; ++i) {
            repo.write(std::to_string(i) + ".txt", "first\n2\n3\n4\n5\n");
        }
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", "files"});
        for (int i = 0; i < c.files; ++i) {
            const std::string name = std::to_string(i) + ".txt";
            repo.write(name, "first\n2\n3\n4\nstaged\n");
            repo.git({"add", name});
            repo.write(name, "first, mine\n2\n3\n4\nstaged\n");
        }
        const std::string before_index = repo.git({"ls-files", "-s"});

        const auto run = frondelle(repo);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_FALSE(contains(run.err, "Saved changes")) << run.err;
        EXPECT_EQ(repo.git({"stash", "list"}), "");
        for (int i = 0; i < c.files; ++i) {
            const std::string name = std::to_string(i) + ".txt";
            EXPECT_EQ(repo.read(name), "first, mine\n2\n3\n4\nstaged\n") << name;
            EXPECT_EQ(repo.git({"show", ":" + name}), c.status == 0 ? "FIXED\n2\n3\n4\nstaged\n"
                                                                     : "first\n2\n3\n4\nstaged\n");
        }
        if (c.status != 0) {
            EXPECT_EQ(repo.git({"ls-files", "-s"}), before_index);
        }
    }
}

// a.txt partially staged; the formatter rewrites the line the unstaged edit changes, so that
// ending the run once needed a stash entry of its own; the last command holds the stash's lock.
void make_run_that_holds_the_stash_lock(const TempRepo& repo) {
    repo.write(".frondelle.yml",
               "'*.txt':\n  - sh -c 'sed -i 1s/.*/FIXED/ \"$@\"' sh\n  - sh -c 'touch .git/refs/stash.lock'\n");
    repo.git({"add", ".frondelle.yml"});
    repo.commit_files({{"a.txt", "first\n2\n3\n"}});
    repo.write("a.txt", "first\n2\nstaged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "first, mine\n2\nstaged\n");
}

// The stash's lock, held when the run ends, costs only the drop: the run succeeds with the fix
// staged and the unstaged edit back, and warns. Its entry is not a backup of an interrupted run:
// nothing calls it one, recover does not take it (and refuses it by name), and the next run,
// with the lock free again, drops it.
TEST(StashLock, HeldAtTheEndOfAGoodRunCostsOnlyTheDrop) {
    TempRepo repo;
    make_run_that_holds_the_stash_lock(repo);
    const auto run = frondelle(repo);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "[WARN] Could not drop backup stash")) << run.err;
    EXPECT_EQ(repo.read("a.txt"), "first, mine\n2\nstaged\n");
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "FIXED\n2\nstaged\n");
    repo.remove(".git/refs/stash.lock");
    ASSERT_EQ(stash_entries(repo).size(), 1u);
    const std::string id = stash_entries(repo).front().substr(0, 40);

    const auto init = frondelle(repo, {"init"});
    EXPECT_FALSE(contains(init.err, "interrupted")) << init.err;
    const auto recover = frondelle(repo, {"recover"});
    EXPECT_EQ(recover.status, 1);
    EXPECT_TRUE(contains(recover.err, "Error: found no frondelle backup of this working tree")) << recover.err;
    const auto named = frondelle(repo, {"recover", id.substr(0, 12)});
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(contains(named.err, "Error: stash entry " + id.substr(0, 12) +
                                        " is the backup of a run that ran to its end, not of an interrupted one"))
        << named.err;
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "FIXED\n2\nstaged\n");
    EXPECT_EQ(repo.read("a.txt"), "first, mine\n2\nstaged\n");

    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    const auto next = frondelle(repo);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(contains(next.err, "interrupted")) << next.err;
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

// Linked worktrees commit at once, again and again, through the shared hook, while another
// process takes the stash's lock now and then (as `git stash` in another terminal would, and as
// the other runs do for longer on a slow disk): each run's backup and drop wait their turn for
// the lock, so every commit succeeds, no run is later called interrupted, and the stash ends empty.
TEST(StashLock, LinkedWorktreesCommittingAtOnce) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'sed -i s/fix/FIXED/ \"$@\"' sh\n");
    repo.commit_files({{"a.txt", "a\n"}});
    std::vector<fs::path> trees{repo.root()};
    for (const char* name : {"second", "third", "fourth"}) {
        trees.push_back(repo.root().parent_path() / name);
        repo.git({"worktree", "add", "-q", "-b", name, trees.back().string()});
    }
    ASSERT_EQ(frondelle(repo, {"init"}).status, 0);
    // Takes the lock the way git does (created exclusively), holds it a moment, lets go a while.
    test_support::ProcessOptions holder_options;
    holder_options.cwd = repo.root();
    test_support::BackgroundProcess holder(
        {"sh", "-c",
         "while [ ! -e ../stop ]; do"
         " if (set -C; : > .git/refs/stash.lock) 2>/dev/null; then sleep 0.01; rm -f .git/refs/stash.lock; fi;"
         " sleep 0.04; done"},
        holder_options);

    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        for (const auto& tree : trees) {
            // Appended piece by piece: GCC 12 at -O3 falsely warns about `"r" + std::to_string(...)`.
            std::string name = "r";
            name += std::to_string(round);
            name += ".txt";
            repo.write((tree / name).string(), "fix\n2\n3\n4\n");
            repo.run({"git", "add", name}, tree);
            repo.write((tree / name).string(), "fix\n2\n3\n4\nunstaged\n");
        }
        std::vector<std::unique_ptr<test_support::BackgroundProcess>> commits;
        for (const auto& tree : trees) {
            test_support::ProcessOptions options;
            options.cwd = tree;
            options.env = repo.env();
            commits.push_back(std::make_unique<test_support::BackgroundProcess>(
                std::vector<std::string>{"git", "commit", "-q", "-m", "round"}, options));
        }
        for (auto& commit : commits) {
            const auto result = commit->wait();
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_FALSE(contains(result.err, "interrupted")) << result.err;
            EXPECT_FALSE(contains(result.err, "Could not drop")) << result.err;
        }
        ASSERT_FALSE(HasFailure());
    }
    repo.write("../stop", "");
    holder.wait();
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_EQ(repo.git({"show", "HEAD:r14.txt"}), "FIXED\n2\n3\n4\n");
    EXPECT_EQ(repo.read("r14.txt"), "FIXED\n2\n3\n4\nunstaged\n");
}

}  // namespace
}  // namespace e2e
