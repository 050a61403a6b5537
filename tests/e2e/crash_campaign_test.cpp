// A run killed with SIGKILL at every phase, then `frondelle recover`: the index, the working tree
// with its permission bits and the untracked files come back exactly, nothing is left behind, and
// git finds the repository sound.

#include "crash_support.hpp"

#include <signal.h>

namespace e2e {
namespace {

// A repository with every kind of uncommitted state a run deals with: partially staged files
// (one private), fully staged files (one executable, one group-readable), a dirty file that is
// not staged, a missing file, a staged deletion, a new file, a staged file then deleted, an
// intent-to-add file, untracked and ignored files. The formatter rewrites "fix me" lines; the
// second command kills the run or fails when the test asks it to.
void make_rich_state(const TempRepo& repo) {
    repo.write(".frondelle.yml", "'*.txt': [./tools/fmt, ./tools/interrupt]\n");
    repo.write("tools/fmt", "#!/bin/sh\nfor f; do t=$(mktemp) && sed 's/^fix me$/fixed/' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.write("tools/interrupt",
               "#!/bin/sh\n"
               "if [ -e ../kill-in-command ]; then kill -9 $PPID; sleep 5; fi\n"
               "if [ -e ../fail-in-command ]; then exit 1; fi\n",
               true);
    repo.write(".gitignore", "*.log\n");
    repo.git({"add", ".frondelle.yml", ".gitignore", "tools"});
    repo.commit_files({{"a.txt", "fix me\none\n"},
                       {"secret.txt", "fix me\ns\n"},
                       {"b.txt", "b\n"},
                       {"run.txt", "r\n"},
                       {"c/d.txt", "d\n"},
                       {"gone.txt", "gone\n"},
                       {"del.txt", "del\n"},
                       {"hd.txt", "hd\n"}},
                      "initial");
    repo.symlink("a.txt", "link.txt");
    repo.git({"add", "link.txt"});
    repo.git({"commit", "-q", "-m", "link"});

    repo.write("a.txt", "fix me\none\ntwo\n");
    repo.write("secret.txt", "fix me\ns\ns2\n");
    set_permissions(repo, "secret.txt", 0600);
    repo.write("b.txt", "fix me\nb2\n");
    repo.write("run.txt", "fix me\nr2\n", true);
    repo.write("new.txt", "fix me\nnew\n");
    repo.write("hd.txt", "fix me\nhd2\n");
    repo.git({"add", "a.txt", "secret.txt", "b.txt", "run.txt", "new.txt", "hd.txt"});
    repo.git({"rm", "-q", "del.txt"});
    set_permissions(repo, "b.txt", 0640);
    repo.write("a.txt", "fix me\none\ntwo\nunstaged\n");
    repo.write("secret.txt", "fix me\ns\ns2\nunstaged secret\n");
    set_permissions(repo, "secret.txt", 0600);
    repo.write("c/d.txt", "d\ndirty\n");
    repo.remove("gone.txt");
    repo.remove("hd.txt");
    repo.write("ita.txt", "intent\n");
    repo.git({"add", "-N", "ita.txt"});
    repo.write("notes.md", "notes\n");
    set_permissions(repo, "notes.md", 0600);
    repo.write("u/deep.md", "deep\n", true);
    repo.write("build.log", "log\n");
}

struct Phase {
    const char* name;
    const char* crash_at;    // checkpoints, or "" when the command kills the run
    const char* marker;      // file beside the repository that changes the commands' behaviour
    bool completed = false;  // the run had ended well and was only dropping its entry
};

const Phase phases[] = {
    {"Selection", "selected", nullptr},
    {"BackupObjectsWritten", "backup-written", nullptr},
    {"BackedUp", "backed-up", nullptr},
    {"HalfHidden", "hiding>file-written", nullptr},
    {"HiddenTempFile", "hiding>file-temp", nullptr},
    {"CommandRunning", "", "kill-in-command"},
    {"Staging", "staging", nullptr},
    {"IndexLocked", "index-locked", nullptr},
    {"Staged", "staged", nullptr},
    {"HalfRestored", "restoring>file-written", nullptr},
    {"RestoreTempFile", "restoring>file-temp", nullptr},
    {"Merging", "merging", nullptr},
    {"Dropping", "dropping", nullptr, true},
    {"HalfReverted", "reverting>file-written", "fail-in-command"},
    {"RevertTempFile", "reverting>file-temp", "fail-in-command"},
};

struct Case {
    const char* scope;
    Phase phase;
};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const char* scope : {"partial", "untracked"}) {
        for (const auto& phase : phases) {
            cases.push_back(Case{scope, phase});
        }
    }
    return cases;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.scope << " " << c.phase.name;
}

class CrashCampaign : public ::testing::TestWithParam<Case> {};

TEST_P(CrashCampaign, RecoverPutsBackExactlyWhatWasThere) {
    const Case& c = GetParam();
    TempRepo repo;
    make_rich_state(repo);
    const auto before = test_support::take_snapshot(repo);
    const std::vector<std::string> args{"--stash", c.scope};

    if (c.phase.marker != nullptr) {
        repo.write(std::string("../") + c.phase.marker, "");
    }
    const auto killed = *c.phase.crash_at == '\0' ? frondelle(repo, args)
                                                  : frondelle_crashing_at(repo, c.phase.crash_at, args);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << "the run did not reach the phase: " << killed.err;
    if (c.phase.marker != nullptr) {
        fs::remove(repo.root().parent_path() / c.phase.marker);
    }
    const bool had_backup = backup_count(repo) == 1;

    if (c.phase.completed) {
        // Everything is staged and back: the entry is no interrupted run's, recover has nothing
        // to take, nothing calls the run interrupted, and the next run drops the entry.
        ASSERT_TRUE(had_backup);
        const auto refused = frondelle(repo, {"recover"});
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_TRUE(contains(refused.err, "no frondelle backup")) << refused.err;
        const std::string id = stash_entries(repo).front().substr(0, 40);
        const auto named = frondelle(repo, {"recover", id});
        EXPECT_EQ(named.status, 1) << named.err;
        EXPECT_TRUE(contains(named.err, "is the backup of a run that ran to its end")) << named.err;
        const auto next = frondelle(repo, {"--stash", c.scope});
        EXPECT_FALSE(contains(next.err, "interrupted")) << next.err;
        EXPECT_EQ(backup_count(repo), 0u) << next.err;
        EXPECT_EQ(fsck_problems(repo), "");
        return;
    }

    const auto recovered = frondelle(repo, {"recover"});
    if (had_backup) {
        EXPECT_EQ(recovered.status, 0) << recovered.err;
    } else {
        EXPECT_EQ(recovered.status, 1) << recovered.err;
        EXPECT_TRUE(contains(recovered.err, "no frondelle backup")) << recovered.err;
    }

    expect_recovered_as_before(repo, before, recovered.err);
    EXPECT_EQ(fsck_problems(repo), "");

    // A second recover finds nothing left to do.
    if (had_backup) {
        const auto again = frondelle(repo, {"recover"});
        EXPECT_EQ(again.status, 1) << again.err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, CrashCampaign, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.scope) + "_" + param_info.param.phase.name;
                         });

// Recovering is itself interrupted: the next recover finishes the job.
TEST(CrashCampaign, RecoverKilledHalfWayIsFinishedByTheNextRecover) {
    TempRepo repo;
    make_rich_state(repo);
    const auto before = test_support::take_snapshot(repo);
    repo.write("../kill-in-command", "");
    ASSERT_EQ(frondelle(repo, {"--stash", "untracked"}).status, 128 + SIGKILL);
    fs::remove(repo.root().parent_path() / "kill-in-command");

    ASSERT_EQ(frondelle_crashing_at(repo, "recovering>file-written", {"recover"}).status, 128 + SIGKILL);
    const auto recovered = frondelle(repo, {"recover"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    expect_recovered_as_before(repo, before);
    EXPECT_EQ(fsck_problems(repo), "");
}

}  // namespace
}  // namespace e2e
