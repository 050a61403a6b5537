/*
 * Tests for apply_results and the run around it, each building a real repository with TempRepo,
 * then staging and editing files to set up the case. A Session and workflow_test::run_default
 * drive the run, and a lambda acts as the tasks and returns true. The lambda runs while the
 * unstaged edits are hidden, so it can check what the tasks see and change files the way a
 * formatter would. Afterwards each test checks the index through git commands, the working tree,
 * the stash list and the display lines the session collected. Loops over conflict styles, index
 * versions or scopes use SCOPED_TRACE to name the failing case.
 */
#include "workflow/apply.hpp"

#include "workflow/workflow_error.hpp"
#include "support/workflow_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace workflow {
namespace {

namespace fs = std::filesystem;
using test_support::TempRepo;
using workflow_test::Session;
using workflow_test::snapshot;
using workflow_test::stash_list;
using workflow_test::worktree_snapshot;

// The "formatter": upper-cases one line of whatever the file holds when the task runs.
void format_line(const TempRepo& repo, const char* path, const std::string& line) {
    std::string content = repo.read(path);
    // Searching with the trailing newline matches a line's end, so "three" cannot match inside
    // "threes". A failed ASSERT returns from this helper only, and the content is printed to show
    // what the task saw.
    const auto at = content.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << content;
    // Only the matched characters are upper-cased, not the newline. For "three" in
    // "one\ntwo\nthree\n" the match starts at offset 8, so bytes 8 to 12 become "THREE". The cast
    // to unsigned char keeps toupper away from negative values.
    std::transform(content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(at + line.size()),
                   content.begin() + static_cast<long>(at), [](unsigned char c) { return std::toupper(c); });
    repo.write(path, content);
}

// The staged edit is on line one, the unstaged one on line seven and the task's edit on line
// three. They are far enough apart for a clean three-way merge, so the index gets THREE and the
// working tree keeps all three changes.
TEST(Apply, FormattingIsStagedAndMergedIntoUnstagedEdits) {
    TempRepo repo;
    repo.commit_files({{"p.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"}, {"full.txt", "full\n"}});
    repo.write("p.txt", "one staged\ntwo\nthree\nfour\nfive\nsix\nseven\n");
    repo.write("full.txt", "full staged\n");
    repo.git({"add", "p.txt", "full.txt"});
    repo.write("p.txt", "one staged\ntwo\nthree\nfour\nfive\nsix\nseven unstaged\n");
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        // The task sees the staged content of p.txt, without the "seven unstaged" edit.
        EXPECT_EQ(repo.read("p.txt"), "one staged\ntwo\nthree\nfour\nfive\nsix\nseven\n");
        format_line(repo, "p.txt", "three");
        // full.txt has no unstaged edit, so its formatted content ends up in both the index and
        // the working tree.
        format_line(repo, "full.txt", "full staged");
        return true;
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.git({"show", ":p.txt"}), "one staged\ntwo\nTHREE\nfour\nfive\nsix\nseven\n");
    EXPECT_EQ(repo.read("p.txt"), "one staged\ntwo\nTHREE\nfour\nfive\nsix\nseven unstaged\n");
    EXPECT_EQ(repo.git({"show", ":full.txt"}), "FULL STAGED\n");
    EXPECT_EQ(repo.read("full.txt"), "FULL STAGED\n");
    EXPECT_FALSE(session.find_line("Changes staged but not applied").has_value());
    auto line = session.find_line("Restoring working tree");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state(), report::LineState::COMPLETED);
    EXPECT_TRUE(stash_list(repo).empty());
    EXPECT_EQ(repo.git_result({"fsck", "--no-dangling"}).status, 0);
    // "MM" shows p.txt still has both a staged and an unstaged difference, while full.txt is fully
    // staged.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  full.txt\nMM p.txt\n");
}

TEST(Apply, OverlappingEditsKeepTheUsersContentAndWarn) {
    // The empty style leaves merge.conflictStyle unset, so the default is covered along with diff3
    // and zdiff3.
    for (const char* style : {"", "diff3", "zdiff3"}) {
        SCOPED_TRACE(style);
        TempRepo repo;
        if (*style != '\0') {
            repo.git({"config", "merge.conflictStyle", style});
        }
        repo.commit_files({{"p.txt", "one\ntwo\nthree\n"}});
        repo.write("p.txt", "one staged\ntwo\nthree\n");
        repo.git({"add", "p.txt"});
        repo.write("p.txt", "one staged\ntwo\nthree mine\n");
        Session session(repo);
        auto result = workflow_test::run_default(session, [&] {
            // The user's unstaged edit and the task both change line three, so the merge cannot
            // resolve. The index keeps the task's result and the file keeps the user's line.
            format_line(repo, "p.txt", "three");
            return true;
        });
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(repo.git({"show", ":p.txt"}), "one staged\ntwo\nTHREE\n");
        EXPECT_EQ(repo.read("p.txt"), "one staged\ntwo\nthree mine\n");
        auto warning = session.find_line("Changes staged but not applied to the working tree");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->state(), report::LineState::WARN);
        EXPECT_EQ(warning->detail(), "1 file");
        const std::string output = session.close_display();
        EXPECT_NE(output.find("p.txt: conflicts with unstaged edits\n"), std::string::npos) << output;
        // And what to do about it: run the commands again on the edited file.
        EXPECT_NE(output.find("\n  frondelle --files p.txt\n"), std::string::npos) << output;
        // What the working tree held before the user's content came back is the fix just staged:
        // the index keeps it, and nothing is saved or said about it.
        EXPECT_TRUE(stash_list(repo).empty());
        EXPECT_EQ(output.find("Saved changes"), std::string::npos) << output;
    }
}

// An unknown conflict style makes loading the merge options fail while the working tree is being
// restored. The run fails with WorkflowError::Restore, and the message points to the backup entry
// by its short id.
TEST(Apply, UnknownConflictStyleFailsWithTheRecoveryHint) {
    TempRepo repo;
    repo.git({"config", "merge.conflictStyle", "fancy"});
    repo.commit_files({{"p.txt", "one\ntwo\nthree\n"}});
    repo.write("p.txt", "one staged\ntwo\nthree\n");
    repo.git({"add", "p.txt"});
    repo.write("p.txt", "one staged\ntwo\nthree mine\n");
    std::string short_id;
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        // The backup has been pushed before the task runs, so refs/stash names it here. pop_back
        // drops the newline that git prints after the id.
        std::string full = repo.git({"rev-parse", "refs/stash"});
        full.pop_back();
        git_oid id{};
        EXPECT_EQ(git_oid_fromstr(&id, full.c_str()), 0);
        short_id = git::stash_id_text(session.repo(), id);
        format_line(repo, "p.txt", "two");
        return true;
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(WorkflowError::Restore));
    EXPECT_EQ(result.error().to_string(), "could not restore the working tree");
    const std::string output = session.close_display();
    EXPECT_NE(output.find("Error: failed to load merge options"), std::string::npos) << output;
    EXPECT_NE(output.find("recover them with `frondelle recover " + short_id + "`"), std::string::npos) << output;
    // The backup entry is kept because the restore did not finish.
    EXPECT_EQ(stash_list(repo).size(), 1u);
    EXPECT_EQ(repo.read("p.txt"), "one staged\ntwo\nthree mine\n");  // the user's edits are in place
}

// The task deletes a staged file and creates a new one. The deletion is staged as "D", and the new
// file stays untracked rather than being staged.
TEST(Apply, StagesDeletionsLeavesNewFilesAndUntouchedEntries) {
    TempRepo repo;
    repo.commit_files({{"del.txt", "d\n"}, {"touch.txt", "t\n"}});
    repo.write("del.txt", "d staged\n");
    repo.write("touch.txt", "t staged\n");
    repo.git({"add", "del.txt", "touch.txt"});
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        repo.remove("del.txt");
        repo.write("created.txt", "new\n");
        return true;
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "D  del.txt\nM  touch.txt\n?? created.txt\n");
}

// Rewriting the same bytes changes only the file's stat data. The index file must stay byte for
// byte the same, so no content change means no index write and no lock file left behind.
TEST(Apply, TouchingWithoutChangingLeavesTheIndexFileAlone) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "a staged\n");
    repo.git({"add", "a.txt"});
    const std::string index_bytes = repo.read(".git/index");
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        repo.write("a.txt", "a staged\n");  // same bytes, new timestamps
        return true;
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.read(".git/index"), index_bytes);
    EXPECT_FALSE(repo.exists(".git/index.lock"));
}

TEST(Apply, StagesModeChangesAndKeepsTheIndexFormatGitReads) {
    // Both index format versions are run, so the rewritten index must keep the version it was read
    // with.
    for (const char* version : {"2", "4"}) {
        SCOPED_TRACE(version);
        TempRepo repo;
        repo.commit_files({{"a.sh", "echo a\n"}, {"b.txt", "b\n"}});
        repo.git({"update-index", "--index-version", version});
        repo.write("a.sh", "echo staged\n");
        repo.write("b.txt", "b staged\n");
        repo.git({"add", "a.sh", "b.txt"});
        Session session(repo);
        auto result = workflow_test::run_default(session, [&] {
            // Only the exec bit changes, so the staged mode must become 100755 while the staged
            // content stays "echo staged".
            fs::permissions(repo.root() / "a.sh", fs::perms::owner_exec, fs::perm_options::add);
            return true;
        });
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_TRUE(repo.git({"ls-files", "-s", "a.sh"}).starts_with("100755 ")) << repo.git({"ls-files", "-s"});
        EXPECT_EQ(repo.git({"show", ":a.sh"}), "echo staged\n");
        const std::string index = repo.read(".git/index");
        ASSERT_GT(index.size(), 8u);
        // The header starts with the 4-byte signature, then a 4-byte big-endian version. Byte 7 is
        // its low byte, and version[0] - '0' turns "2" or "4" into 2 or 4.
        EXPECT_EQ(index[7], version[0] - '0');  // the version word of the header, big-endian
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  a.sh\nM  b.txt\n");
        EXPECT_EQ(repo.git_result({"fsck", "--no-dangling"}).status, 0);
    }
}

TEST(Apply, BigFilesAreStagedButNotMerged) {
    TempRepo repo;
    // p.txt is 21 bytes ("one s\n" 6 + "two\n" 4 + "three\n" 6 + "four\n" 5), which is over the
    // 20-byte threshold. Its formatting is staged, but the merge into the unstaged edit is skipped
    // and reported.
    repo.git({"config", "core.bigFileThreshold", "20"});
    repo.commit_files({{"p.txt", "one\ntwo\nthree\nfour\n"}});
    repo.write("p.txt", "one s\ntwo\nthree\nfour\n");
    repo.git({"add", "p.txt"});
    repo.write("p.txt", "one s\ntwo\nthree\nfour mine\n");
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        format_line(repo, "p.txt", "two");
        return true;
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.git({"show", ":p.txt"}), "one s\nTWO\nthree\nfour\n");
    EXPECT_EQ(repo.read("p.txt"), "one s\ntwo\nthree\nfour mine\n");
    const std::string output = session.close_display();
    EXPECT_NE(output.find("p.txt: file exceeds core.bigFileThreshold\n"), std::string::npos) << output;
}

TEST(Apply, ScopeDecidesWhatHappensToUnlintedChanges) {
    // Under Partial, an unstaged file outside the staged set stays as the user left it while the
    // tasks run. Under Tracked it holds its index content, and a missing tracked file is brought
    // back for the duration.
    for (auto scope : {StashScope::Partial, StashScope::Tracked}) {
        SCOPED_TRACE(static_cast<int>(scope));
        TempRepo repo;
        repo.commit_files({{"lint.txt", "l\n"}, {"other.txt", "o\n"}, {"dirty.txt", "d\n"}, {"gone.txt", "g\n"}});
        repo.write("lint.txt", "l staged\n");
        repo.git({"add", "lint.txt"});
        repo.write("dirty.txt", "d mine\n");
        repo.remove("gone.txt");
        Session session(repo, scope);
        auto result = workflow_test::run_default(session, [&] {
            // Beyond the partial scope every dirty file holds its index content meanwhile.
            EXPECT_EQ(repo.read("dirty.txt"), scope == StashScope::Partial ? "d mine\n" : "d\n");
            EXPECT_EQ(repo.exists("gone.txt"), scope != StashScope::Partial);
            // other.txt is not linted, so the task's change is never staged. It survives under
            // Partial but is put back to "o" under Tracked.
            repo.write("other.txt", "changed by the task\n");
            return true;
        });
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(repo.read("other.txt"), scope == StashScope::Partial ? "changed by the task\n" : "o\n");
        EXPECT_EQ(repo.read("dirty.txt"), "d mine\n");
        EXPECT_EQ(repo.git({"show", ":other.txt"}), "o\n");
        EXPECT_FALSE(repo.exists("gone.txt"));  // missing before the run, missing after it
        EXPECT_EQ(repo.git({"show", ":gone.txt"}), "g\n");
    }
}

TEST(Apply, UnmergedAndIntentToAddEntriesStayExactlyAsTheyWere) {
    TempRepo repo;
    repo.commit_files({{"c.txt", "base\n"}, {"f.txt", "f\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_files({{"c.txt", "side\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "main\n"}});
    // The failing merge leaves c.txt with conflict stages. Together with the intent-to-add
    // ita.txt, these entries must come through the run unchanged, both in the index and on disk.
    EXPECT_NE(repo.git_result({"merge", "-q", "side"}).status, 0);  // leaves c.txt unmerged
    repo.write("ita.txt", "intent\n");
    repo.git({"add", "-N", "ita.txt"});
    repo.write("f.txt", "f staged\n");
    repo.git({"add", "f.txt"});
    const std::string conflict_entries = repo.git({"ls-files", "-s", "--", "c.txt", "ita.txt"});
    const std::string c_before = repo.read("c.txt");
    Session session(repo);
    auto result = workflow_test::run_default(session, [&] {
        format_line(repo, "f.txt", "f staged");
        return true;
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.git({"ls-files", "-s", "--", "c.txt", "ita.txt"}), conflict_entries);
    EXPECT_EQ(repo.read("c.txt"), c_before);
    EXPECT_EQ(repo.read("ita.txt"), "intent\n");
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "F STAGED\n");
}

TEST(Apply, HonoursTheIndexNamedByGitIndexFile) {
    // `git commit -a` runs the hook with GIT_INDEX_FILE naming the index it prepared, while it
    // holds the real index's lock itself.
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "a edited\n");
    // The alternate index sits at the real index's lock path, as during `git commit -a`. The run
    // must read and write that file and leave .git/index as it was.
    const fs::path alt = repo.root() / ".git" / "index.lock";
    fs::copy_file(repo.root() / ".git" / "index", alt);
    repo.run({"git", "add", "a.txt"}, {}, {{"GIT_INDEX_FILE", alt.string()}});
    const std::string real_index = repo.read(".git/index");
    ::setenv("GIT_INDEX_FILE", alt.c_str(), 1);
    util::Result<void> result;
    {
        Session session(repo);
        result = workflow_test::run_default(session, [&] {
            format_line(repo, "a.txt", "a edited");
            return true;
        });
    }
    ::unsetenv("GIT_INDEX_FILE");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(repo.read(".git/index"), real_index);
    EXPECT_EQ(repo.run({"git", "show", ":a.txt"}, {}, {{"GIT_INDEX_FILE", alt.string()}}).out, "A EDITED\n");
    // Any lock taken on the alternate index must be released after the run.
    EXPECT_FALSE(repo.exists(".git/index.lock.lock"));
}

TEST(Apply, HeldIndexLockFailsAtOnceAndNothingIsLost) {
    TempRepo repo;
    repo.commit_files({{"p.txt", "one\ntwo\n"}, {"q.txt", "q\n"}});
    repo.write("p.txt", "one staged\ntwo\n");
    repo.git({"add", "p.txt"});
    repo.write("p.txt", "one staged\ntwo mine\n");
    repo.write("q.txt", "q mine\n");
    const std::string before = snapshot(repo);
    util::Result<void> result;
    {
        // Tracked scope also hides and restores q.txt, so the snapshot comparison covers an
        // unstaged file outside the staged set.
        Session session(repo, StashScope::Tracked);
        result = workflow_test::run_default(session, [&] {
            format_line(repo, "p.txt", "one staged");
            // A lock file written by the task makes staging fail at once. Its content must
            // survive, because the run did not create it.
            repo.write(".git/index.lock", "someone else's");
            return true;
        });
        // These checks stay inside the block because find_line needs the live session.
        ASSERT_FALSE(result);
        // The error left through the guard, which put the working tree back.
        auto reverting = session.find_line("Reverting to stashed state");
        ASSERT_TRUE(reverting.has_value());
        EXPECT_EQ(reverting->state(), report::LineState::COMPLETED);
    }
    EXPECT_TRUE(result.error().is(WorkflowError::Lock));
    EXPECT_EQ(result.error().to_string(),
              "Unable to create '" + (repo.root() / ".git" / "index.lock").string() + "': File exists");
    EXPECT_EQ(repo.read(".git/index.lock"), "someone else's");
    repo.remove(".git/index.lock");
    // The task's fix, undone by the revert, is kept in an entry of its own.
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle: changes made during the run"});
    repo.git({"stash", "drop", "-q"});
    // Once the entry holding the task's fix is dropped, the repository matches the snapshot taken
    // before the run.
    EXPECT_EQ(snapshot(repo), before);
}

}  // namespace
}  // namespace workflow
