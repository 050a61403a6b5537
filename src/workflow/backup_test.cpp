/*
 * Tests for backing up, dropping the backup, capturing single paths and reading the run record
 * back. Each test builds a state in a temporary repository with real git commands, drives back_up
 * through a Session, then checks the stash entry with git's own plumbing: its parents (base,
 * index, untracked, record), its messages and its reflog. The tests also check that backing up
 * leaves the snapshot unchanged and that a failure leaves no entry. A guard still armed reverts
 * when it is destroyed, so every test that gets a guard dismisses it before the end. Environment
 * variables set for one case are unset right after back_up, before any ASSERT can return early.
 */
#include "workflow/backup.hpp"

#include "workflow/backup_entry.hpp"
#include "workflow/capture.hpp"
#include "workflow/workflow_error.hpp"
#include "support/workflow_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace workflow {
namespace {

using test_support::TempRepo;
using test_support::trim_end;
using workflow_test::Session;
using workflow_test::snapshot;
using workflow_test::stash_list;

// A repository with one file in every state a backup has to keep apart.
void make_busy_repo(const TempRepo& repo) {
    // The base commit holds files whose names or content are awkward for path and blob handling: a
    // leading dash, an embedded newline, raw bytes, spaces in a directory, an empty file, one
    // without a final newline, and a symlink.
    repo.write("staged only.txt", "one\n");
    repo.write("partial.txt", "1\n2\n3\n4\n5\n");
    repo.write("unstaged.txt", "u\n");
    repo.write("gone.txt", "gone\n");
    repo.write("-dash.txt", "dash\n");
    repo.write("new\nline.txt", "newline\n");
    repo.write("\xff\xfe.bin", std::string("\0\1\2", 3));
    repo.write("exec.sh", "#!/bin/sh\n", true);
    repo.write("mode.txt", "mode\n");
    repo.write("empty.txt", "");
    repo.write("nonl.txt", "no newline");
    repo.write("dir/a b.txt", "spaces\n");
    repo.symlink("staged only.txt", "link");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});

    // From here each file gets its own state against the index and HEAD, so that one backup has to
    // keep all of them apart.
    repo.write("staged only.txt", "two\n");  // staged, working tree equal to the index
    repo.write("partial.txt", "1 staged\n2\n3\n4\n5\n");
    // The `--` makes git read "-dash.txt" as a path and not an option; the file itself is
    // unchanged.
    repo.git({"add", "staged only.txt", "partial.txt", "--", "-dash.txt"});
    repo.write("partial.txt", "1 staged\n2\n3\n4\n5 unstaged\n");
    repo.write("unstaged.txt", "u edited\n");
    repo.remove("gone.txt");
    repo.write("new\nline.txt", "newline staged\n");
    repo.write("\xff\xfe.bin", std::string("\0\3", 2));
    repo.git({"add", "new\nline.txt", "\xff\xfe.bin"});
    repo.write("exec.sh", "#!/bin/sh\necho\n", true);
    // Only the owner's execute bit changes, with the content kept; the layout test below expects
    // the record to list this file as mode 0744.
    std::filesystem::permissions(repo.root() / "mode.txt", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    repo.write("nonl.txt", "still no newline");
    // The link is made again to a new target and staged, so the index holds a different link
    // target than HEAD.
    repo.remove("link");
    repo.symlink("unstaged.txt", "link");
    repo.git({"add", "link"});
    // Staged and then removed, added.txt is new in the index but missing from the working tree, a
    // state plain deletion does not cover.
    repo.write("added.txt", "added\n");
    repo.git({"add", "added.txt"});
    repo.remove("added.txt");  // new in the index, missing from the working tree
    repo.write("dir/a b.txt", "spaces edited\n");
    // The untracked file sits in a new directory, so only the untracked scope puts it in the
    // entry's third parent.
    repo.write("untracked dir/u.txt", "untracked\n");
}

// The untracked scope is used so that every parent of the entry is written and can be checked.
TEST(BackUp, WritesAStashEntryInGitsLayout) {
    TempRepo repo;
    make_busy_repo(repo);
    const std::string before = snapshot(repo);
    Session session(repo, StashScope::Untracked);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    ASSERT_TRUE(guard->backup().entry.has_value());

    // stash_list returns the `git stash list` lines, so the entry must carry exactly the message
    // git shows.
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle automatic backup"});
    EXPECT_EQ(trim_end(repo.git({"rev-parse", "refs/stash"})), git_oid_tostr_s(&*guard->backup().entry));

    const std::string raw = repo.git({"cat-file", "commit", "refs/stash"});
    const std::string head = trim_end(repo.git({"rev-parse", "HEAD"}));
    const std::string index_commit = trim_end(repo.git({"rev-parse", "refs/stash^2"}));
    const std::string untracked_commit = trim_end(repo.git({"rev-parse", "refs/stash^3"}));
    const std::string tree = trim_end(repo.git({"rev-parse", "refs/stash^{tree}"}));
    const std::string committer_line = repo.git({"log", "-1", "--format=%an <%ae> %at %ai|%cn <%ce> %ct %ci", "refs/stash"});
    const auto bar = committer_line.find('|');
    // Author and committer must match in name, e-mail and date, whichever source the committer
    // came from.
    EXPECT_EQ(committer_line.substr(0, bar), trim_end(committer_line.substr(bar + 1)));
    EXPECT_TRUE(committer_line.starts_with("Test User <test@example.com> "));
    // The fourth parent is the run record, read back by read_record in the last test.
    const std::string record_commit = trim_end(repo.git({"rev-parse", "refs/stash^4"}));
    // Headers in order, nothing else; the message is exactly what `git stash list` shows, and the
    // run record after the untracked files names the working tree and the permission bits that
    // are not the usual ones.
    const std::string expected_prefix = "tree " + tree + "\nparent " + head + "\nparent " + index_commit +
                                        "\nparent " + untracked_commit + "\nparent " + record_commit + "\nauthor ";
    EXPECT_TRUE(raw.starts_with(expected_prefix)) << raw;
    EXPECT_TRUE(raw.ends_with("\n\nfrondelle automatic backup")) << raw;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B", "refs/stash"}), "frondelle automatic backup\n");
    EXPECT_TRUE(repo.git({"cat-file", "commit", record_commit})
                    .ends_with("\n\nfrondelle: run record\n\nFrondelle-Worktree: .\nFrondelle-Mode: 0744 mode.txt\n"));
    EXPECT_EQ(repo.git({"stash", "list"}), "stash@{0}: frondelle automatic backup\n");
    // No encoding header may be written, so git reads the message as it is.
    EXPECT_EQ(raw.find("encoding"), std::string::npos);

    EXPECT_TRUE(repo.git({"cat-file", "commit", index_commit}).ends_with("\n\nfrondelle: index state"));
    // The index commit's only parent is HEAD, the same shape `git stash` gives it.
    EXPECT_EQ(trim_end(repo.git({"rev-parse", "refs/stash^2^"})), head);
    // `rev-list --parents` prints only the commit itself when it has no parents, so the untracked
    // commit must be a root.
    EXPECT_EQ(trim_end(repo.git({"rev-list", "--parents", "-n1", untracked_commit})), untracked_commit);
    EXPECT_TRUE(repo.git({"cat-file", "commit", untracked_commit}).ends_with("\n\nuntracked files"));
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", untracked_commit}), "untracked dir/u.txt\n");

    // Reflog: one entry from the null id, with the entry's message.
    const std::string log = repo.read(".git/logs/refs/stash");
    // A new reference's reflog line starts from the 40-zero null id and ends with the entry's
    // message.
    EXPECT_TRUE(log.starts_with(std::string(40, '0') + " " + git_oid_tostr_s(&*guard->backup().entry) + " Test User "))
        << log;
    EXPECT_TRUE(log.ends_with("\tfrondelle automatic backup\n")) << log;

    auto line = session.find_line("Backed up working tree in stash ");
    ASSERT_TRUE(line);
    // git's own abbreviation, lengthened only where git would read it as a stash position.
    const std::string shown = git::stash_id_text(session.repo(), *guard->backup().entry);
    // The shown id starts with git's short form; the helper may lengthen it, so only the prefix is
    // compared.
    EXPECT_TRUE(shown.starts_with(trim_end(repo.git({"rev-parse", "--short", "refs/stash"})))) << shown;
    EXPECT_EQ(line->message(), "Backed up working tree in stash " + shown);
    EXPECT_EQ(line->state(), report::LineState::COMPLETED);

    // A strict fsck rejects malformed commits and headers, which the string checks above could
    // miss.
    EXPECT_EQ(repo.git_result({"fsck", "--no-dangling", "--strict"}).status, 0);
    EXPECT_EQ(snapshot(repo), before);  // backing up changes nothing
    // Dismissed, the guard neither reverts nor drops when destroyed, so the entry stays for the
    // checks above.
    guard->dismiss();  // keep the entry for the checks above, no revert
}

TEST(BackUp, ApplyIndexGivesBackTheExactIndexAndWorkingTree) {
    // In every scope the entry must be one that plain `git stash apply --index` restores exactly,
    // index included.
    for (auto scope : {StashScope::Partial, StashScope::Tracked, StashScope::Untracked}) {
        SCOPED_TRACE(static_cast<int>(scope));
        TempRepo repo;
        make_busy_repo(repo);
        const std::string before = snapshot(repo);
        {
            Session session(repo, scope);
            auto guard = session.back_up();
            ASSERT_TRUE(guard) << guard.error().to_string();
            // The dismiss comes inside the block so that the guard and session are gone before git
            // commands touch the repository.
            guard->dismiss();
        }
        repo.git({"reset", "-q", "--hard"});
        // Untracked files are saved only in the untracked scope, so only there may `git clean`
        // remove them.
        if (scope == StashScope::Untracked) {
            repo.git({"clean", "-q", "-fd"});
        }
        // This proves the reset changed something, so an equal snapshot after the apply comes from
        // the entry.
        ASSERT_NE(snapshot(repo), before);
        repo.git({"stash", "apply", "-q", "--index"});
        EXPECT_EQ(snapshot(repo), before);
    }
}

TEST(BackUp, MakesNoEntryWhenNothingNeedsSaving) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "fully staged\n");
    repo.git({"add", "a.txt"});
    repo.remove("b.txt");  // deleted, not staged: nothing to hide in the partial scope
    Session session(repo, StashScope::Partial);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_FALSE(guard->backup().entry.has_value());
    // With no entry to make, no "Backing up" line is shown at all, and refs/stash is never
    // created.
    EXPECT_FALSE(session.find_line("Backing up").has_value());
    EXPECT_NE(repo.git_result({"rev-parse", "--verify", "-q", "refs/stash"}).status, 0);
    guard->dismiss();
}

// With no commit on the branch there is no HEAD to use as the first parent, so the entry gets a
// base commit of its own.
TEST(BackUp, UnbornBranchGetsAnEmptyBaseCommit) {
    TempRepo repo;
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "staged\nand edited\n");
    Session session(repo);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    // The first parent here is a parentless commit made for the entry, with its own message.
    const std::string base = repo.git({"cat-file", "commit", "refs/stash^1"});
    EXPECT_EQ(base.substr(0, 46), "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
    EXPECT_EQ(base.find("parent"), std::string::npos);
    EXPECT_TRUE(base.ends_with("\n\nfrondelle: empty base"));
    // The index commit's parent is that same base, as it would be HEAD on a born branch.
    EXPECT_EQ(trim_end(repo.git({"rev-parse", "refs/stash^2^"})), trim_end(repo.git({"rev-parse", "refs/stash^1"})));
    EXPECT_EQ(repo.git({"show", "refs/stash^2:a.txt"}), "staged\n");
    EXPECT_EQ(repo.git({"show", "refs/stash:a.txt"}), "staged\nand edited\n");
    guard->dismiss();
}

TEST(BackUp, IdentityProblemsFailBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        const char* date;
        WorkflowError expected;
        const char* message;
    };
    // A null date marks the case that unsets the identity; the other sets a GIT_COMMITTER_DATE
    // that cannot be parsed.
    const Case cases[] = {
        {"no identity", nullptr, WorkflowError::NoIdentity,
         "failed to determine committer identity; set user.name and user.email in git config"},
        {"bad date", "yesterday-ish", WorkflowError::CommitterTime,
         "invalid committer time: cannot parse date 'yesterday-ish'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit_files({{"a.txt", "a\n"}});
        repo.write("a.txt", "edited\n");
        if (c.date == nullptr) {
            repo.git({"config", "--unset", "user.name"});
            repo.git({"config", "--unset", "user.email"});
        } else {
            ::setenv("GIT_COMMITTER_DATE", c.date, 1);
        }
        // The snapshot is taken after the config change, so only files written by back_up could
        // make it differ.
        const std::string before = snapshot(repo);
        Session session(repo);
        auto guard = session.back_up();
        ::unsetenv("GIT_COMMITTER_DATE");
        ASSERT_FALSE(guard);
        EXPECT_TRUE(guard.error().is(c.expected)) << guard.error().to_string();
        EXPECT_EQ(guard.error().to_string(), c.message);
        auto line = session.find_line("Backing up working tree");
        ASSERT_TRUE(line);
        // The "Backing up working tree" line is still shown, and marked failed, although nothing
        // was written.
        EXPECT_EQ(line->state(), report::LineState::FAILED);
        EXPECT_NE(repo.git_result({"rev-parse", "--verify", "-q", "refs/stash"}).status, 0);
        EXPECT_EQ(snapshot(repo), before);
    }
}

// Every source git takes the committer from, in git's order, and the date forms it accepts.
TEST(BackUp, ResolvesTheCommitterAsGitDoes) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> config;  // set; a null value unsets
        std::vector<std::pair<const char*, const char*>> env;
        const char* committer;  // expected "committer" header after the keyword
    };
    // Cases in git's order of precedence: committer.* over user.*, EMAIL when no e-mail is set,
    // then two date forms git accepts.
    const Case cases[] = {
        {"committer.* before user.*",
         {{"committer.name", "Config Committer"}, {"committer.email", "cc@example.com"}},
         {{"GIT_COMMITTER_DATE", "1600000000 +0100"}},
         "Config Committer <cc@example.com> 1600000000 +0100"},
        {"EMAIL when no e-mail is configured",
         {{"user.email", nullptr}},
         {{"EMAIL", "mail@example.com"}, {"GIT_COMMITTER_DATE", "1600000000 +0000"}},
         "Test User <mail@example.com> 1600000000 +0000"},
        {"RFC 2822 date", {}, {{"GIT_COMMITTER_DATE", "Thu, 07 Apr 2005 22:13:13 +0200"}},
         "Test User <test@example.com> 1112904793 +0200"},
        {"explicit epoch", {}, {{"GIT_COMMITTER_DATE", "@12345 +0000"}},
         "Test User <test@example.com> 12345 +0000"},
    };
    // Each case gets a fresh repository, so config changes from one case never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit_files({{"a.txt", "a\n"}});
        repo.write("a.txt", "edited\n");
        for (const auto& [key, value] : c.config) {
            if (value != nullptr) {
                repo.git({"config", key, value});
            } else {
                repo.git({"config", "--unset", key});
            }
        }
        for (const auto& [name, value] : c.env) {
            ::setenv(name, value, 1);
        }
        Session session(repo);
        auto guard = session.back_up();
        for (const auto& [name, value] : c.env) {
            ::unsetenv(name);
        }
        ASSERT_TRUE(guard) << guard.error().to_string();
        const std::string commit = repo.git({"cat-file", "commit", "refs/stash"});
        // The search keeps the newline on both sides, so only a whole committer header matches.
        EXPECT_NE(commit.find(std::string("\ncommitter ") + c.committer + "\n"), std::string::npos) << commit;
    }
}

TEST(BackUp, StashLockHeldTooLongFailsAndChangesNothing) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "edited\n");
    // A lock file that is already present stands for another process holding the stash reference;
    // its content is checked afterwards to show it was never touched.
    repo.write(".git/refs/stash.lock", "held");
    const std::string before = snapshot(repo);
    Session session(repo);
    auto guard = session.back_up();
    ASSERT_FALSE(guard);
    // The wait for the lock ends in RefWrite, and the message names the lock file.
    EXPECT_TRUE(guard.error().is(WorkflowError::RefWrite));
    EXPECT_TRUE(guard.error().to_string().starts_with("failed to create stash ref: ")) << guard.error().to_string();
    EXPECT_NE(guard.error().to_string().find("refs/stash.lock"), std::string::npos) << guard.error().to_string();
    EXPECT_EQ(session.find_line("Backing up working tree")->state(), report::LineState::FAILED);
    EXPECT_EQ(repo.read(".git/refs/stash.lock"), "held");
    EXPECT_EQ(snapshot(repo), before);
}

// GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL override the configured identity, and the author is
// taken from the same values.
TEST(BackUp, CommitterFromTheEnvironmentWins) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "edited\n");
    ::setenv("GIT_COMMITTER_NAME", "Hook Runner", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "hook@example.com", 1);
    ::setenv("GIT_COMMITTER_DATE", "2021-02-03T04:05:06+01:00", 1);
    Session session(repo);
    auto guard = session.back_up();
    ::unsetenv("GIT_COMMITTER_NAME");
    ::unsetenv("GIT_COMMITTER_EMAIL");
    ::unsetenv("GIT_COMMITTER_DATE");
    ASSERT_TRUE(guard) << guard.error().to_string();
    // `--date=raw` shows seconds and offset, so the ISO date must keep its +01:00 offset as +0100.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae> %ad|%cn <%ce> %cd", "--date=raw", "refs/stash"}),
              "Hook Runner <hook@example.com> 1612321506 +0100|Hook Runner <hook@example.com> 1612321506 +0100\n");
    guard->dismiss();
}

// The backup sits between two ordinary stash entries, so dropping it must splice the reflog and
// not just pop the top.
TEST(DropBackup, KeepsTheOtherEntriesInOrder) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "first\n");
    repo.git({"stash", "push", "-q", "-m", "first"});
    repo.write("b.txt", "ours\n");
    Session session(repo);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    // The third entry stashes b.txt as "ours", because backing up left the working tree as it was.
    repo.git({"stash", "push", "-q", "-m", "third"});
    const std::string third = trim_end(repo.git({"rev-parse", "refs/stash"}));

    ASSERT_TRUE(drop_backup(*guard));
    EXPECT_EQ(stash_list(repo), (std::vector<std::string>{"stash@{0}: On main: third", "stash@{1}: On main: first"}));
    EXPECT_EQ(trim_end(repo.git({"rev-parse", "refs/stash"})), third);
    // After the rewrite the oldest remaining reflog line still starts from the null id.
    EXPECT_TRUE(repo.read(".git/logs/refs/stash").starts_with(std::string(40, '0') + " "));
    // Both locks are released after a successful drop.
    EXPECT_FALSE(repo.exists(".git/refs/stash.lock"));
    EXPECT_FALSE(repo.exists(".git/logs/refs/stash.lock"));
    // The kept entries still apply.
    repo.git({"stash", "pop", "-q"});
    EXPECT_EQ(repo.read("b.txt"), "ours\n");
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: On main: first"});
    // The entry is already gone; dismissing keeps the destructor from reverting.
    guard->dismiss();
}

// When the backup is the only entry, dropping it removes the reference and its reflog together.
TEST(DropBackup, RemovesReferenceAndLogWhenItWasTheOnlyEntry) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "edited\n");
    Session session(repo);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    ASSERT_TRUE(drop_backup(*guard));
    EXPECT_NE(repo.git_result({"rev-parse", "--verify", "-q", "refs/stash"}).status, 0);
    EXPECT_FALSE(repo.exists(".git/logs/refs/stash"));
    EXPECT_TRUE(stash_list(repo).empty());
    // A later stash must not bring the dropped entry back.
    repo.git({"stash", "push", "-q", "-m", "later"});
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: On main: later"});
    guard->dismiss();
}

TEST(DropBackup, LockHeldTooLongFailsAndTheRunStillSucceeds) {
    // The reference lock and the reflog lock are each tried in turn; either one held must stop the
    // drop.
    for (const char* lock : {".git/refs/stash.lock", ".git/logs/refs/stash.lock"}) {
        SCOPED_TRACE(lock);
        TempRepo repo;
        repo.commit_files({{"a.txt", "a\n"}});
        repo.write("a.txt", "edited\n");
        Session session(repo);
        auto guard = session.back_up();
        ASSERT_TRUE(guard) << guard.error().to_string();
        // The lock is written after back_up, so the backup succeeds and only the drop meets it.
        repo.write(lock, "held by someone else");
        const auto entries = stash_list(repo);

        auto dropped = drop_backup(*guard);
        ASSERT_FALSE(dropped);
        EXPECT_TRUE(dropped.error().is(WorkflowError::Lock));
        EXPECT_EQ(dropped.error().to_string(),
                  "Unable to create '" + (repo.root() / lock).string() + "': File exists");
        EXPECT_EQ(repo.read(lock), "held by someone else");
        EXPECT_EQ(stash_list(repo), entries);
        // Whatever lock the drop took itself it has released; only the test's own lock file may
        // remain.
        EXPECT_FALSE(repo.exists(".git/refs/stash.lock") && repo.exists(".git/logs/refs/stash.lock"));

        // finish turns it into a warning that names the entry.
        report::Line line = session.root().add_line("Restoring working tree");
        // finish with a success outcome still tries the drop, whatever the guard's progress; the
        // drop fails on the same lock, giving a warning under a completed line.
        guard->dismiss();
        EXPECT_TRUE(finish(*guard, line, {}));
        EXPECT_EQ(line.state(), report::LineState::COMPLETED);
        auto warning = session.find_line("Could not drop backup stash");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->state(), report::LineState::WARN);
        // Closing the display gives its text, so the warning's output can be checked as the user
        // would see it.
        const std::string output = session.close_display();
        const std::string short_id = git::stash_id_text(session.repo(), *guard->backup().entry);
        EXPECT_NE(output.find("Unable to create '" + (repo.root() / lock).string() + "': File exists\n\nFind " +
                              short_id + " in `git stash list` and drop that entry.\n"),
                  std::string::npos)
            << output;
    }
}

// Each case sets a conversion (autocrlf, an eol attribute, a clean filter) under which the
// captured blob id must equal `git hash-object`.
TEST(Capture, ConvertsTheWayGitAddDoes) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> config;
        const char* attributes;
        const char* content;
    };
    const Case cases[] = {
        {"autocrlf", {{"core.autocrlf", "true"}}, "", "a\r\nb\r\n"},
        {"eol attribute", {}, "*.txt text eol=crlf\n", "a\r\nb\r\n"},
        {"clean filter", {{"filter.upper.clean", "tr a-z A-Z"}, {"filter.upper.smudge", "cat"}},
         "*.txt filter=upper\n", "lower case\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        for (const auto& kv : c.config) {
            repo.git({"config", kv[0], kv[1]});
        }
        repo.write(".gitattributes", c.attributes);
        repo.write("f.txt", c.content);
        // The repository is opened directly with libgit2; git::Repository takes ownership of the
        // handle.
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
        git::Repository handle(raw);
        // The capture settings are read from the repository's config, so the conversions above
        // apply.
        auto settings = git::read_stat_options(handle.get());
        ASSERT_TRUE(settings);
        auto entry = capture(handle.get(), repo.root(), "f.txt", *settings);
        ASSERT_TRUE(entry) << entry.error().to_string();
        EXPECT_EQ(git_oid_tostr_s(&entry->id), trim_end(repo.git({"hash-object", "f.txt"})));
        EXPECT_EQ(entry->mode, 0100644u);
    }
}

// capture must keep the kind of each path as git records it, and must fail on what it cannot
// store.
TEST(Capture, KeepsKindAndFailsOnWhatItCannotStore) {
    TempRepo repo;
    repo.write("run.sh", "#!/bin/sh\n", true);
    repo.symlink("run.sh", "link");
    repo.write(".gitattributes", "*.bad filter=bad\n");
    // A required clean filter that exits nonzero makes the capture of x.bad fail and not store the
    // raw content.
    repo.git({"config", "filter.bad.clean", "false"});
    repo.git({"config", "filter.bad.required", "true"});
    repo.write("x.bad", "content\n");
    std::filesystem::create_directories(repo.root() / "plain dir");
    TempRepo sub;
    sub.commit_files({{"s.txt", "s\n"}});
    // A whole repository is copied in as a directory, so "sub" holds a nested repository with its
    // own HEAD.
    repo.run({"cp", "-a", sub.root().string(), (repo.root() / "sub").string()});
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
    git::Repository handle(raw);
    // Default stat options are enough here, as no conversion is configured.
    const git::StatOptions settings;

    auto exec = capture(handle.get(), repo.root(), "run.sh", settings);
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->mode, 0100755u);
    auto link = capture(handle.get(), repo.root(), "link", settings);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->mode, 0120000u);
    // A link's blob is its target text with no newline, so printf is used to hash the same bytes.
    EXPECT_EQ(git_oid_tostr_s(&link->id), trim_end(repo.run({"sh", "-c", "printf run.sh | git hash-object --stdin"}).out));
    auto submodule = capture(handle.get(), repo.root(), "sub", settings);
    ASSERT_TRUE(submodule) << submodule.error().to_string();
    EXPECT_EQ(submodule->mode, 0160000u);
    // The nested repository is captured as a gitlink whose id is its HEAD commit, not as its
    // files.
    EXPECT_EQ(git_oid_tostr_s(&submodule->id), trim_end(sub.git({"rev-parse", "HEAD"})));

    struct Failure {
        const char* path;
        const char* message;
    };
    // Each failure names the path in its message and keeps the underlying error as its cause.
    for (const Failure& f : {Failure{"x.bad", "failed to capture x.bad"}, Failure{"missing", "failed to read missing"},
                             Failure{"plain dir", "failed to capture plain dir"}}) {
        SCOPED_TRACE(f.path);
        auto entry = capture(handle.get(), repo.root(), f.path, settings);
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error().message(), f.message);
        EXPECT_NE(entry.error().cause(), nullptr);
    }
}

}  // namespace
}  // namespace workflow

namespace workflow {
namespace {

// The entry alone says which working tree it belongs to and gives back every unusual permission
// bit, whatever bytes the path holds.
TEST(BackUp, TheEntryRecordsItsWorkingTreeAndEveryUnusualPermission) {
    TempRepo repo;
    // The names hold quotes, a backslash, a leading space, a tab, a newline and raw bytes, all of
    // which must survive the trip through the entry's message.
    const std::vector<std::string> names{"plain.txt", "new\nline.txt", "quote\"d.txt", "back\\slash.txt",
                                         " leading space.txt", "tab\tname.txt", "\xff\xfe.bin", "dir/deep.txt"};
    for (const auto& name : names) {
        repo.write(name, "base\n");
    }
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    std::map<std::string, mode_t> expected;
    // The modes alternate between 0600 and 0640, neither of them usual, so every edited file must
    // be recorded.
    mode_t bits = 0600;
    for (const auto& name : names) {
        repo.write(name, "edited\n");
        std::filesystem::permissions(repo.root() / name, static_cast<std::filesystem::perms>(bits));
        expected[name] = bits;
        bits = bits == 0600 ? 0640 : 0600;
    }
    // usual.txt is modified and so backed up, yet its 0644 mode must not appear in the record.
    repo.write("usual.txt", "usual\n");  // 0644: nothing to record
    repo.git({"add", "usual.txt"});
    repo.write("usual.txt", "usual\nedited\n");

    Session session(repo);
    auto guard = session.back_up();
    ASSERT_TRUE(guard) << guard.error().to_string();
    ASSERT_TRUE(guard->backup().entry);
    // The record is read from the entry alone, as a later process would read it.
    auto record = read_record(session.repo(), *guard->backup().entry);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->kind, BackupRecord::Kind::Backup);
    // The run record names the working tree as ".", the path also written to the record commit in
    // the layout test.
    EXPECT_EQ(record->worktree, ".");
    EXPECT_EQ(record->permissions, expected);
    guard->dismiss();  // nothing to revert: the working tree was not touched
}

}  // namespace
}  // namespace workflow
