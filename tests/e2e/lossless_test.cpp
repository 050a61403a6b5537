// Nothing a run overwrites or removes is lost, every path that can be put back is, permission
// bits survive, nothing is staged through a symbolic link, and files that need no change are not
// touched.

#include "crash_support.hpp"

#include <signal.h>
#include <unistd.h>

namespace e2e {
namespace {

// Whether `text` is in the working-tree file `path`, in its index entry, or in that path of a
// stash entry holding the changes made during a run (tracked or untracked part).
bool recoverable(const TempRepo& repo, const std::string& path, const std::string& text) {
    if (repo.exists(path) && contains(repo.read(path), text)) {
        return true;
    }
    if (const auto staged = repo.git_result({"show", ":" + path}); staged.status == 0 && contains(staged.out, text)) {
        return true;
    }
    for (const auto& entry : stash_entries(repo)) {
        if (!entry.ends_with(" frondelle: changes made during the run")) {
            continue;
        }
        const std::string id = entry.substr(0, entry.find(' '));
        for (const std::string& rev : {id, id + "^3"}) {
            const auto shown = repo.git_result({"show", rev + ":" + path});
            if (shown.status == 0 && contains(shown.out, text)) {
                return true;
            }
        }
    }
    return false;
}

// While a command runs, the user saves a new line in an unrelated tracked file, in a file that was
// deleted, in a staged file no command is handed (when the command fails) and, in some cases, in a
// partially staged file (from an editor that still had the unstaged lines). Whatever the command's
// outcome and the scope, every one of them can be had back: the partially staged file was handed
// to the command, but what it holds now carries work hidden from the command, so it is no output
// of the command's.
TEST(Lossless, EditsSavedDuringARunAreKept) {
    struct Case {
        const char* scope;
        int command_status;
        bool edit_hidden;  // p.txt, hidden from the command, is saved over too
    };
    const Case cases[] = {{"partial", 1, true},  {"partial", 0, true},  {"tracked", 1, true},
                          {"tracked", 0, true},  {"partial", 0, false}, {"tracked", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " " + std::to_string(c.command_status) + (c.edit_hidden ? " p.txt" : ""));
        TempRepo repo;
        repo.write(".frondelle.yml", "'*.txt': ./tools/wait\n");
        repo.write("tools/wait", waiting_command, true);
        repo.git({"add", "tools/wait"});
        repo.commit_files({{"p.txt", "p\n"}, {"other.md", "o\n"}, {"del.md", "d\n"}, {"staged.md", "s\n"}});
        repo.write("p.txt", "P\n");
        repo.write("staged.md", "S\n");
        repo.git({"add", "p.txt", "staged.md"});
        repo.write("p.txt", "P\nunstaged\n");
        repo.remove("del.md");
        const auto before = test_support::take_snapshot(repo);

        test_support::ProcessOptions options;
        options.cwd = repo.root();
        options.env = repo.env();
        test_support::BackgroundProcess run({FRONDELLE_BINARY, "--stash", c.scope}, options);
        ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
        repo.write("other.md", "o\nuser line in other\n");
        if (c.command_status != 0) {
            repo.write("staged.md", "S\nuser line in staged\n");
        }
        if (c.edit_hidden) {
            repo.write("p.txt", "P\nunstaged\nuser line in p\n");
        }
        repo.write("del.md", "user recreated del\n");
        repo.write("../go", std::to_string(c.command_status));
        const auto result = run.wait();
        // The edit of p.txt holds its unstaged line, hidden while the commands ran: staging it
        // would commit it, so even a run whose commands succeed fails and is reverted.
        const bool fails = c.command_status != 0 || c.edit_hidden;
        EXPECT_EQ(result.status, fails ? 1 : 0) << result.err;
        if (c.command_status == 0 && c.edit_hidden) {
            EXPECT_TRUE(contains(result.err, "not staging p.txt")) << result.err;
        }

        for (const auto& [path, text] : {std::pair{"other.md", "user line in other"}, {"p.txt", "user line in p"},
                                        {"del.md", "user recreated del"}, {"staged.md", "user line in staged"}}) {
            if ((c.edit_hidden || std::string_view(path) != "p.txt") &&
                (c.command_status != 0 || std::string_view(path) != "staged.md")) {
                EXPECT_TRUE(recoverable(repo, path, text)) << path << "\n" << result.err;
            }
        }
        if (fails) {
            // The revert itself is exact; the edits are in an entry of their own, and the run
            // says how to have them back.
            auto after = test_support::take_snapshot(repo);
            after.stash = before.stash;
            EXPECT_EQ(test_support::snapshot_difference(before, after), "");
            const std::string id = recover_id_in(result.err);
            ASSERT_NE(id, "") << result.err;
            EXPECT_TRUE(contains(result.err, "changes made during the run")) << result.err;
            const auto recovered = frondelle(repo, {"recover", id});
            EXPECT_EQ(recovered.status, 0) << recovered.err;
            EXPECT_EQ(repo.read("other.md"), "o\nuser line in other\n");
            EXPECT_EQ(repo.read("p.txt"), c.edit_hidden ? "P\nunstaged\nuser line in p\n" : "P\nunstaged\n");
            EXPECT_EQ(repo.read("del.md"), "user recreated del\n");
            if (c.command_status != 0) {
                EXPECT_EQ(repo.read("staged.md"), "S\nuser line in staged\n");
            }
        }
    }
}

// What a failing run's commands leave in the files they were handed is undone without an entry or
// a word, and an edit saved over one of them meanwhile goes with it; but neither is gone outright:
// the revert writes the bytes into the object store, where `git fsck --lost-found` finds them.
TEST(Lossless, WhatTheRevertUndoesInTheCommandsFilesStaysInTheObjectStore) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'sed -i s/fix/FIXED/ \"$1\"; touch ../started; "
                                 "while [ ! -e ../go ]; do sleep 0.01; done; exit 1' sh\n");
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "fix\n");
    repo.write("b.txt", "B\n");
    repo.git({"add", "a.txt", "b.txt"});
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    test_support::BackgroundProcess run({FRONDELLE_BINARY}, options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
    repo.write("b.txt", "B\nmine, saved while the command ran\n");
    repo.write("../go", "");
    const auto result = run.wait();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(contains(result.err, "Saved changes")) << result.err;
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_EQ(repo.read("a.txt"), "fix\n");
    EXPECT_EQ(repo.read("b.txt"), "B\n");
    for (const char* left : {"FIXED\n", "B\nmine, saved while the command ran\n"}) {
        const auto hashed = repo.run({"sh", "-c", "printf '%s' \"$1\" | git hash-object --stdin", "sh", left});
        EXPECT_EQ(repo.git_result({"cat-file", "-e", test_support::trim_end(hashed.out)}).status, 0) << left;
    }
}

// A command that fails, run again and again, and changes a tracked file it was not handed (which
// may be the user's as much as its own) leaves that file in one entry, not in one per attempt; the
// fixes in the files it was handed are its own output and are not kept at all.
TEST(Lossless, TheSameChangesAreSavedOnce) {
    TempRepo repo;
    repo.write(".frondelle.yml",
               "'*.txt': sh -c 'for f in \"$@\" other.md; do sed s/bad/fixed/ \"$f\" > ../edit && cat ../edit > \"$f\"; done; "
               "exit 1' sh\n");
    repo.commit_files({{"a.txt", "a\n"}, {"other.md", "bad\n"}});
    repo.write("a.txt", "bad\n");
    repo.git({"add", "a.txt"});
    std::string first_id;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto run = frondelle(repo);
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string id = recover_id_in(run.err);
        ASSERT_NE(id, "") << run.err;
        if (attempt == 0) {
            first_id = id;
        }
        EXPECT_EQ(id, first_id);
        EXPECT_EQ(repo.read("a.txt"), "bad\n");
    }
    EXPECT_EQ(stash_entries(repo).size(), 1u);
    EXPECT_EQ(repo.git({"show", "stash@{0}:other.md"}), "fixed\n");
    EXPECT_EQ(repo.git({"show", "stash@{0}:a.txt"}), "bad\n");  // as staged, not as the command left it
    EXPECT_EQ(repo.read("other.md"), "bad\n");
}

// A path that cannot be put back is named and skipped, every other path is restored, the entry
// stays, and recover finishes once the obstacle is gone.
TEST(Lossless, ARevertRestoresEveryPathItCanAndNamesTheOthers) {
    struct Case {
        const char* name;
        const char* obstacle;     // what the failing command puts in place of d/
        const char* blocked;      // the path named as not restored
    };
    const Case cases[] = {
        {"directory replaced by a file", "rm -r d; echo mine > d", "d/x.txt"},
        {"directory replaced by a link", "rm -r d; ln -s ../elsewhere d", "d/x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        fs::create_directories(repo.root().parent_path() / "elsewhere");
        repo.write("../elsewhere/x.txt", "OUTSIDE\n");
        repo.write(".frondelle.yml", std::string("'*.txt': sh -c 'echo garbage > a.txt; ") + c.obstacle + "; exit 1'\n");
        repo.commit_files({{"a.txt", "a\n"}, {"d/x.txt", "x\n"}});
        repo.write("a.txt", "A\n");
        repo.write("d/x.txt", "X\n");
        repo.git({"add", "a.txt", "d/x.txt"});
        repo.write("a.txt", "A\nunstaged a\n");
        repo.write("d/x.txt", "X\nunstaged x\n");
        const auto before = test_support::take_snapshot(repo);

        const auto run = frondelle(repo);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(repo.read("a.txt"), "A\nunstaged a\n") << run.err;
        EXPECT_TRUE(contains(run.err, c.blocked)) << run.err;
        EXPECT_EQ(repo.read("../elsewhere/x.txt"), "OUTSIDE\n");
        ASSERT_EQ(backup_count(repo), 1u) << run.err;
        const std::string id = recover_id_in(run.err);
        ASSERT_NE(id, "") << run.err;

        // Still in the way: recover restores what it can and keeps the entry.
        const auto blocked = frondelle(repo, {"recover", id});
        EXPECT_EQ(blocked.status, 1) << blocked.err;
        EXPECT_TRUE(contains(blocked.err, c.blocked)) << blocked.err;
        EXPECT_EQ(backup_count(repo), 1u);

        repo.remove("d");
        const auto recovered = frondelle(repo, {"recover", id});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        expect_recovered_as_before(repo, before);
    }
}

// Hiding, reverting, applying and recovering keep every file's permission bits.
TEST(Lossless, PermissionBitsAreKept) {
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        TempRepo repo;
        repo.write(".frondelle.yml", "'*.txt': ./tools/fmt\n");
        repo.write("tools/fmt",
                   "#!/bin/sh\nfor f; do echo \"$f $(ls -ld \"$f\" | cut -c2-10)\"; done > ../modes-seen\n"
                   "for f; do t=$(mktemp) && sed 's/^fix me$/fixed/' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\nexit " + std::to_string(status) + "\n",
                   true);
        repo.git({"add", "tools/fmt"});
        repo.commit_files({{"private.txt", "fix me\np\n"}, {"group.txt", "g\n"}, {"tool.txt", "fix me\nt\n"}});
        repo.write("private.txt", "fix me\np2\n");
        repo.write("group.txt", "fix me\ng2\n");
        repo.write("tool.txt", "fix me\nt2\n", true);
        repo.git({"add", "private.txt", "group.txt", "tool.txt"});
        repo.write("private.txt", "fix me\np2\nunstaged\n");
        repo.write("tool.txt", "fix me\nt2\nunstaged\n", true);
        set_permissions(repo, "private.txt", 0600);
        set_permissions(repo, "group.txt", 0640);
        set_permissions(repo, "tool.txt", 0750);
        repo.write("untracked.md", "secret\n");
        set_permissions(repo, "untracked.md", 0600);

        const auto run = frondelle(repo, {"--stash", "untracked"});
        EXPECT_EQ(run.status, status) << run.err;
        const std::string seen = repo.read("../modes-seen");
        EXPECT_TRUE(contains(seen, "private.txt rw-------")) << seen;
        EXPECT_TRUE(contains(seen, "tool.txt rwxr-x---")) << seen;
        EXPECT_EQ(permissions(repo, "private.txt"), 0600u);
        EXPECT_EQ(permissions(repo, "group.txt"), 0640u);
        EXPECT_EQ(permissions(repo, "tool.txt"), 0750u);
        EXPECT_EQ(permissions(repo, "untracked.md"), 0600u);
        EXPECT_EQ(repo.read("untracked.md"), "secret\n");
    }
}

// A command replaces a directory holding a staged file by a link to a directory elsewhere: the
// file beyond the link is never read for staging, the run fails naming it, and nothing outside
// changes.
TEST(Lossless, NothingIsStagedThroughASymbolicLink) {
    TempRepo repo;
    fs::create_directories(repo.root().parent_path() / "elsewhere");
    repo.write("../elsewhere/a.txt", "OUTSIDE\n");
    repo.write(".frondelle.yml", "'*.txt': sh -c 'rm -r sub; ln -s ../elsewhere sub'\n");
    repo.commit_files({{"sub/a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("sub/a.txt", "staged\n");
    repo.write("b.txt", "B\n");
    repo.git({"add", "sub/a.txt", "b.txt"});
    const std::string index_before = repo.git({"ls-files", "--stage"});

    const auto run = frondelle(repo);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "sub/a.txt")) << run.err;
    EXPECT_TRUE(contains(run.err, "symbolic link")) << run.err;
    EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
    EXPECT_EQ(repo.git({"show", ":sub/a.txt"}), "staged\n");
    EXPECT_EQ(repo.read("../elsewhere/a.txt"), "OUTSIDE\n");
}

// Files whose bytes and mode are already right are not written again by a revert, an apply or a
// recover: editors and build tools would reload them all.
TEST(Lossless, FilesThatNeedNoChangeAreNotTouched) {
    for (const char* how : {"fails", "succeeds", "is killed"}) {
        SCOPED_TRACE(how);
        TempRepo repo;
        const std::string command = std::string(how) == "fails"       ? "'false'"
                                    : std::string(how) == "succeeds"  ? "'true'"
                                                                      : "sh -c 'kill -9 $PPID; sleep 5'";
        repo.write(".frondelle.yml", "'*.txt': " + command + "\n");
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 63; ++i) {
            repo.write("dirty/" + std::to_string(i) + ".md", "committed\n");
        }
        repo.commit_files({{"p.txt", "p\n"}});
        repo.git({"add", "dirty"});
        repo.git({"commit", "-q", "-m", "dirty files"});
        for (int i = 0; i < 63; ++i) {
            repo.write("dirty/" + std::to_string(i) + ".md", "committed\nunstaged " + std::to_string(i) + "\n");
        }
        repo.write("p.txt", "P\n");
        repo.git({"add", "p.txt"});
        repo.write("p.txt", "P\nunstaged\n");
        // Distinct times from here on: a rewrite would show in the modification time.
        ::usleep(20 * 1000);
        auto identities = test_support::file_identities(repo.root());
        const auto before = test_support::take_snapshot(repo);

        const auto run = frondelle(repo);
        if (std::string(how) == "is killed") {
            ASSERT_EQ(run.status, 128 + SIGKILL);
            const auto recovered = frondelle(repo, {"recover"});
            EXPECT_EQ(recovered.status, 0) << recovered.err;
        }
        EXPECT_EQ(test_support::snapshot_difference(before, test_support::take_snapshot(repo)), "") << run.err;
        auto after = test_support::file_identities(repo.root());
        // The partially staged file was hidden and brought back: it was rewritten on purpose.
        identities.erase("p.txt");
        after.erase("p.txt");
        EXPECT_EQ(identities, after);
    }
}

// Untracked directories that protect their files keep their bits when the files are hidden and
// come back: after success, after failure, and after a kill and recover.
TEST(Lossless, UntrackedDirectoriesKeepTheirPermissionBits) {
    for (const char* outcome : {"succeeds", "fails", "is killed"}) {
        SCOPED_TRACE(outcome);
        TempRepo repo;
        repo.write(".frondelle.yml", std::string("'*.txt': ") + (outcome == std::string("fails") ? "'false'" : "'true'") +
                                         "\n");
        repo.commit_files({{"a.txt", "a\n"}});
        repo.write("a.txt", "A\n");
        repo.git({"add", "a.txt"});
        repo.write("private/inner/secret.txt", "secret\n");
        repo.write("private/note.txt", "note\n");
        set_permissions(repo, "private/inner/secret.txt", 0600);
        set_permissions(repo, "private/inner", 0750);
        set_permissions(repo, "private", 0700);
        const auto before = test_support::take_snapshot(repo);

        if (outcome == std::string("is killed")) {
            const auto killed = frondelle_crashing_at(repo, "hidden", {"--stash", "untracked"});
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            EXPECT_FALSE(repo.exists("private")) << "the files were not hidden";
            const auto recovered = frondelle(repo, {"recover"});
            EXPECT_EQ(recovered.status, 0) << recovered.err;
        } else {
            const auto run = frondelle(repo, {"--stash", "untracked"});
            EXPECT_EQ(run.status, outcome == std::string("fails") ? 1 : 0) << run.err;
        }
        EXPECT_EQ(permissions(repo, "private"), 0700u);
        EXPECT_EQ(permissions(repo, "private/inner"), 0750u);
        EXPECT_EQ(permissions(repo, "private/inner/secret.txt"), 0600u);
        auto after = test_support::take_snapshot(repo);
        if (outcome == std::string("succeeds")) {
            after.index = before.index;  // a.txt's stat data were taken afresh
        }
        EXPECT_EQ(test_support::snapshot_difference(before, after), "");
    }
}

}  // namespace
}  // namespace e2e
