/*
 * Tests that a run which fails, is cancelled or dies leaves the user's work as it was. Each test
 * builds a dirty repository with TempRepo, runs a task through a Session and
 * `workflow_test::run_default` (or drives the BackupGuard by hand), then compares `snapshot`,
 * `worktree_snapshot`, `git ls-files -s` and `stash_list` with what they were before. A task
 * returning false stands for failing commands. The tests cover every stash scope, line-ending and
 * filter conversions, paths that cannot be restored, a guard that is dismissed or reverted twice,
 * and a process killed mid-run whose stash entry must still let `git stash apply --index` restore
 * everything.
 */
#include "workflow/restore.hpp"

#include "workflow/workflow_error.hpp"
#include "support/workflow_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace workflow {
namespace {

namespace fs = std::filesystem;
using test_support::TempRepo;
using test_support::trim_end;
using workflow_test::Session;
using workflow_test::snapshot;
using workflow_test::stash_list;
using workflow_test::worktree_snapshot;

// One of each kind of state a restore must put back: a partially staged file, an unstaged edit, a
// deleted file, untouched tracked files, a name with a space, a leading dash and a newline, and an
// untracked file.
void make_dirty_repo(const TempRepo& repo) {
    repo.commit_files({{"partial.txt", "1\n2\n3\n"},
                       {"unstaged.txt", "u\n"},
                       {"gone.txt", "gone\n"},
                       {"clean.txt", "clean\n"},
                       {"tracked.txt", "tracked\n"},
                       {"odd -name\n.txt", "odd\n"}});
    // The index gets "1 staged" while the working tree then adds "3 unstaged", so hiding must show
    // the task the staged version, as the check in the first test expects.
    repo.write("partial.txt", "1 staged\n2\n3\n");
    repo.git({"add", "partial.txt"});
    repo.write("partial.txt", "1 staged\n2\n3 unstaged\n");
    repo.write("unstaged.txt", "u edited\n");
    // Written without a final newline, so a restore that appended one would change the snapshot.
    repo.write("odd -name\n.txt", "odd edited");
    repo.remove("gone.txt");
    repo.write("untracked.txt", "mine\n");
}

// What a misbehaving task might do to the working tree before it fails.
void vandalise(const TempRepo& repo) {
    repo.write("partial.txt", "rewritten\n");
    repo.write("clean.txt", "rewritten\n");
    repo.write("unstaged.txt", "rewritten\n");
    repo.remove("tracked.txt");
    repo.write("gone.txt", "recreated\n");
    repo.write("created.txt", "new\n");
    // A change to the mode bits alone, so the revert must restore permissions as well as content.
    fs::permissions(repo.root() / "clean.txt", fs::perms::owner_exec, fs::perm_options::add);
    // In the untracked scope the file is hidden while the task runs, so it may be absent here.
    if (repo.exists("untracked.txt")) {
        repo.write("untracked.txt", "overwritten\n");
    }
}

TEST(Revert, FailedRunPutsEveryFileBackAndKeepsNewOnes) {
    // The same damage in each scope, since each scope hides a different set of files.
    for (auto scope : {StashScope::Partial, StashScope::Tracked, StashScope::Untracked}) {
        SCOPED_TRACE(static_cast<int>(scope));
        TempRepo repo;
        make_dirty_repo(repo);
        // Modes, object ids and stage numbers, so any change the task made to the index shows up
        // as well.
        const std::string index_before = repo.git({"ls-files", "-s"});
        const std::string tree_before = worktree_snapshot(repo);
        {
            Session session(repo, scope);
            auto result = workflow_test::run_default(session, [&] {
                // The untracked file is out of the way while the task runs, in that scope only.
                EXPECT_EQ(repo.exists("untracked.txt"), scope != StashScope::Untracked);
                // The partially staged file holds what will be committed.
                EXPECT_EQ(repo.read("partial.txt"), "1 staged\n2\n3\n");
                vandalise(repo);
                return false;
            });
            ASSERT_FALSE(result);
            auto line = session.find_line("Reverting to stashed state");
            ASSERT_TRUE(line);
            EXPECT_EQ(line->state(), report::LineState::COMPLETED);
        }
        EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
        // A file the task created is not removed by the revert, so the comparison below ignores
        // it.
        repo.remove("created.txt");  // the only trace of the task allowed to remain
        if (scope != StashScope::Untracked) {
            // Outside the untracked scope an untracked file is not ours to put back.
            EXPECT_EQ(repo.read("untracked.txt"), "overwritten\n");
            // Put back by hand so that the snapshot comparison checks everything else.
            repo.write("untracked.txt", "mine\n");
        }
        EXPECT_EQ(worktree_snapshot(repo), tree_before);
        // What the task wrote over tracked files is in no backup: kept in an entry of its own.
        EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle: changes made during the run"});
    }
}

TEST(Revert, KeepsLineEndingsAndFilteredContent) {
    TempRepo repo;
    // autocrlf and a clean/smudge pair that changes case, so index form and working-tree form
    // differ; the revert must write back working-tree bytes, CRLF and lower case.
    repo.git({"config", "core.autocrlf", "true"});
    repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    repo.git({"config", "filter.upper.smudge", "tr A-Z a-z"});
    repo.write(".gitattributes", "*.up filter=upper\n*.crlf text eol=crlf\n");
    repo.commit_files({{"a.txt", "1\r\n2\r\n"}, {"b.up", "x\r\ny\r\n"}, {"c.crlf", "p\r\nq\r\n"}});
    repo.write("a.txt", "1 staged\r\n2\r\n");
    repo.write("b.up", "x staged\r\ny\r\n");
    repo.write("c.crlf", "p staged\r\nq\r\n");
    repo.git({"add", "a.txt", "b.up", "c.crlf"});
    repo.write("a.txt", "1 staged\r\n2 edited\r\n");
    repo.write("b.up", "x staged\r\ny edited\r\n");
    repo.write("c.crlf", "p staged\r\nq edited\r\n");
    const std::string before = snapshot(repo);
    {
        Session session(repo);
        auto result = workflow_test::run_default(session, [&] {
            // The task sees the staged content as it would be checked out, with CRLF endings.
            EXPECT_EQ(repo.read("a.txt"), "1 staged\r\n2\r\n");
            EXPECT_EQ(repo.read("b.up"), "x staged\r\ny\r\n");
            repo.write("a.txt", "broken\n");
            repo.write("b.up", "broken\n");
            repo.write("c.crlf", "broken\n");
            return false;
        });
        ASSERT_FALSE(result);
    }
    EXPECT_EQ(snapshot(repo), before);
}

TEST(Revert, GivesBackTheExactBytesWhereConversionDoesNotRoundTrip) {
    // Under core.autocrlf=input the stash holds "a\nb\n" for a file written as "a\r\nb\r\n";
    // checking that out would silently change the user's line endings.
    for (bool task_fails : {true, false}) {
        SCOPED_TRACE(task_fails);
        TempRepo repo;
        repo.git({"config", "core.autocrlf", "input"});
        repo.commit_files({{"p.txt", "1\n2\n3\n"}, {"u.txt", "u\n"}});
        repo.write("p.txt", "1 staged\n2\n3\n");
        repo.git({"add", "p.txt"});
        repo.write("p.txt", "1 staged\r\n2\r\n3 edited\r\n");
        repo.write("u.txt", "u\r\nedited\r\n");
        const std::string before = snapshot(repo);
        {
            Session session(repo, StashScope::Tracked);
            // Both outcomes must give back the same bytes: the failing path goes through the
            // revert, the succeeding one through the finishing step.
            auto result = workflow_test::run_default(session, [&] { return !task_fails; });
            EXPECT_EQ(result.has_value(), !task_fails);
        }
        EXPECT_EQ(snapshot(repo), before);
    }
}

TEST(Revert, FailureKeepsTheEntryAndSaysHowToRecoverIt) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "staged\n");
    repo.write("b.txt", "b staged\n");
    repo.git({"add", "a.txt", "b.txt"});
    repo.write("a.txt", "staged\nedited\n");
    repo.write("b.txt", "b staged\nb edited\n");
    std::string output;
    std::string short_id;
    {
        Session session(repo, StashScope::Tracked);
        auto result = workflow_test::run_default(session, [&] {
            git_oid id{};
            // The entry already exists while the task runs, so its short id can be taken here and
            // compared with the message shown later.
            EXPECT_EQ(git_oid_fromstr(&id, trim_end(repo.git({"rev-parse", "refs/stash"})).c_str()), 0);
            short_id = git::stash_id_text(session.repo(), id);
            // A directory with content where a dirty file was: the revert must not delete it.
            repo.remove("a.txt");
            // A path the revert must skip: the line ends FAILED, the reason is shown, and the
            // directory's content is kept.
            repo.write("a.txt/keep.txt", "precious\n");
            return false;
        });
        ASSERT_FALSE(result);
        auto line = session.find_line("Reverting to stashed state");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->state(), report::LineState::FAILED);
        output = session.close_display();
    }
    EXPECT_NE(output.find("a.txt: a directory that is not empty is in the way\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nYour changes are safe; recover them with `frondelle recover " + short_id + "`\n"),
              std::string::npos)
        << output;
    // The revert was incomplete, so the entry stays on the stash instead of being dropped.
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle automatic backup"});
    EXPECT_EQ(repo.read("a.txt/keep.txt"), "precious\n");
    // Every other path was put back.
    EXPECT_EQ(repo.read("b.txt"), "b staged\nb edited\n");
    // The promise holds: the entry gives the work back, with git alone too.
    fs::remove_all(repo.root() / "a.txt");
    // With the blocking directory gone, plain git restores both the working tree and the index
    // from the kept entry.
    repo.git({"reset", "-q", "--hard"});
    repo.git({"stash", "apply", "-q", "--index", short_id});
    EXPECT_EQ(repo.read("a.txt"), "staged\nedited\n");
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "staged\n");
}

// a.txt is fully staged and nothing is unstaged, so no backup is made; the failure path without a
// record still brings tracked files the task changed back to the index.
TEST(Revert, NothingBackedUpStillResetsChangedTrackedFiles) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "fully staged\n");
    repo.git({"add", "a.txt"});
    const std::string before = snapshot(repo);
    {
        Session session(repo);
        auto result = workflow_test::run_default(session, [&] {
            repo.write("a.txt", "formatted badly\n");
            repo.write("b.txt", "changed\n");
            return false;
        });
        ASSERT_FALSE(result);
        EXPECT_FALSE(session.find_line("Backing up").has_value());
        auto line = session.find_line("Reverting to stashed state");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->state(), report::LineState::COMPLETED);
    }
    EXPECT_EQ(snapshot(repo), before);
}

// Only the guard disarms: a dismissed guard leaves the working tree and the entry as they are,
// and an explicit revert runs once, however often it is asked for.
TEST(BackupGuard, DismissKeepsEverythingAndRevertRunsOnce) {
    // Runs once with a dismissed guard and once with an explicit revert.
    for (bool dismiss : {true, false}) {
        SCOPED_TRACE(dismiss);
        TempRepo repo;
        make_dirty_repo(repo);
        const std::string before = snapshot(repo);
        std::string during;
        {
            Session session(repo);
            auto guard = session.back_up();
            ASSERT_TRUE(guard) << guard.error().to_string();
            ASSERT_TRUE(hide_unstaged(*guard, session.selection().untracked));
            during = snapshot(repo);
            if (dismiss) {
                guard->dismiss();
            } else {
                // After the revert the whole snapshot matches the state before the backup.
                EXPECT_EQ(guard->revert(), RevertOutcome::AsTheyWere);
                EXPECT_EQ(snapshot(repo), before);
                repo.write("partial.txt", "after the revert\n");
                // partial.txt still holds "after the revert" at the end, which shows that the
                // second call wrote nothing.
                EXPECT_EQ(guard->revert(), RevertOutcome::AsTheyWere);  // tried once only
            }
            EXPECT_EQ(guard->restore_begun(), !dismiss);
            const std::string output = session.close_display();
            // Counts the STARTED lines of the revert in the closed display: one for a revert, none
            // for a dismissal.
            const auto reverts = [&] {
                std::size_t count = 0;
                const std::string started = "[STARTED] Reverting to stashed state";
                for (auto at = output.find(started); at != std::string::npos; at = output.find(started, at + 1)) {
                    ++count;
                }
                return count;
            }();
            EXPECT_EQ(reverts, dismiss ? 0u : 1u) << output;
        }
        // Nothing happened when the guard went out of scope.
        EXPECT_EQ(repo.read("partial.txt"), dismiss ? "1 staged\n2\n3\n" : "after the revert\n");
        // A dismissed guard leaves its entry on the stash; a completed revert drops it.
        EXPECT_EQ(stash_list(repo).size(), dismiss ? 1u : 0u);
        if (dismiss) {
            EXPECT_EQ(snapshot(repo), during);
        }
    }
}

TEST(Revert, StashEntrySurvivesAProcessKilledMidRun) {
    // Signal 0 means exiting through `_exit`, which skips every destructor; SIGKILL means dying
    // while paused. Neither gives the guard any chance to restore.
    for (int signo : {0, SIGKILL}) {
        SCOPED_TRACE(signo);
        TempRepo repo;
        make_dirty_repo(repo);
        const std::string before = snapshot(repo);
        const fs::path ready = repo.root().parent_path() / "ready";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Back up, hide the unstaged edits, start "running", then die without any cleanup.
            Session session(repo, StashScope::Untracked);
            auto guard = session.back_up();
            // Exit code 3 ends the child if setup fails; the parent then times out on the ready
            // file.
            if (!guard || !hide_unstaged(*guard, session.selection().untracked)) {
                ::_exit(3);
            }
            // A partial write by a formatter, so the working tree is left in a state no revert
            // cleaned up.
            repo.write("partial.txt", "half written by a formatter");
            // Tells the parent that the backup and the hiding are done, so the kill lands mid-run.
            std::ofstream(ready) << "ready";
            if (signo == 0) {
                ::_exit(0);
            }
            for (;;) {
                ::pause();
            }
        }
        ASSERT_TRUE(test_support::wait_for_file(ready));
        if (signo != 0) {
            ::kill(child, signo);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The dead run left its hidden state behind, and its entry is the only copy of the user's
        // work.
        ASSERT_NE(snapshot(repo), before);
        ASSERT_EQ(stash_list(repo).size(), 1u);
        fs::remove(ready);
        // Plain git alone must bring back both the index and the working tree from that entry.
        repo.git({"reset", "-q", "--hard"});
        repo.git({"stash", "apply", "-q", "--index"});
        EXPECT_EQ(snapshot(repo), before);
    }
}

}  // namespace
}  // namespace workflow
