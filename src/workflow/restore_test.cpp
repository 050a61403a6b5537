#include "workflow/restore.hpp"

#include "workflow/workflow_error.hpp"
#include "workflow/workflow_test_support.hpp"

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
using workflow_test::Session;
using workflow_test::snapshot;
using workflow_test::stash_list;
using workflow_test::worktree_snapshot;

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void make_dirty_repo(const TempRepo& repo) {
    repo.commit_files({{"partial.txt", "1\n2\n3\n"},
                       {"unstaged.txt", "u\n"},
                       {"gone.txt", "gone\n"},
                       {"clean.txt", "clean\n"},
                       {"tracked.txt", "tracked\n"},
                       {"odd -name\n.txt", "odd\n"}});
    repo.write("partial.txt", "1 staged\n2\n3\n");
    repo.git({"add", "partial.txt"});
    repo.write("partial.txt", "1 staged\n2\n3 unstaged\n");
    repo.write("unstaged.txt", "u edited\n");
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
    fs::permissions(repo.root() / "clean.txt", fs::perms::owner_exec, fs::perm_options::add);
    if (repo.exists("untracked.txt")) {
        repo.write("untracked.txt", "overwritten\n");
    }
}

TEST(Revert, FailedRunPutsEveryFileBackAndKeepsNewOnes) {
    for (auto scope : {cli::StashScope::Partial, cli::StashScope::Tracked, cli::StashScope::Untracked}) {
        SCOPED_TRACE(static_cast<int>(scope));
        TempRepo repo;
        make_dirty_repo(repo);
        const std::string index_before = repo.git({"ls-files", "-s"});
        const std::string tree_before = worktree_snapshot(repo);
        {
            Session session(repo, scope);
            auto result = workflow_test::run_default(session, [&] {
                // The untracked file is out of the way while the task runs, in that scope only.
                EXPECT_EQ(repo.exists("untracked.txt"), scope != cli::StashScope::Untracked);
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
        repo.remove("created.txt");  // the only trace of the task allowed to remain
        if (scope != cli::StashScope::Untracked) {
            // Outside the untracked scope an untracked file is not ours to put back.
            EXPECT_EQ(repo.read("untracked.txt"), "overwritten\n");
            repo.write("untracked.txt", "mine\n");
        }
        EXPECT_EQ(worktree_snapshot(repo), tree_before);
        // What the task wrote over tracked files is in no backup: kept in an entry of its own.
        EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle: changes made during the run"});
    }
}

TEST(Revert, KeepsLineEndingsAndFilteredContent) {
    TempRepo repo;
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
            Session session(repo, cli::StashScope::Tracked);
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
        Session session(repo, cli::StashScope::Tracked);
        auto result = workflow_test::run_default(session, [&] {
            git_oid id{};
            EXPECT_EQ(git_oid_fromstr(&id, trim(repo.git({"rev-parse", "refs/stash"})).c_str()), 0);
            short_id = stash_id_text(session.repo(), id);
            // A directory with content where a dirty file was: the revert must not delete it.
            repo.remove("a.txt");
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
    EXPECT_EQ(stash_list(repo), std::vector<std::string>{"stash@{0}: frondelle automatic backup"});
    EXPECT_EQ(repo.read("a.txt/keep.txt"), "precious\n");
    // Every other path was put back.
    EXPECT_EQ(repo.read("b.txt"), "b staged\nb edited\n");
    // The promise holds: the entry gives the work back, with git alone too.
    fs::remove_all(repo.root() / "a.txt");
    repo.git({"reset", "-q", "--hard"});
    repo.git({"stash", "apply", "-q", "--index", short_id});
    EXPECT_EQ(repo.read("a.txt"), "staged\nedited\n");
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "staged\n");
}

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

TEST(RemoveWorktreePath, RemovesOnlyWhatItMayAndNeverRecursively) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> prepare;
        const char* path;
        bool ok;
        bool gone;
    };
    const Case cases[] = {
        {"file", [](const TempRepo& r) { r.write("f", "x"); }, "f", true, true},
        {"missing", [](const TempRepo&) {}, "missing", true, true},
        {"parent is a file", [](const TempRepo& r) { r.write("p", "x"); }, "p/child", true, true},
        {"empty directory", [](const TempRepo& r) { fs::create_directories(r.root() / "d"); }, "d", true, true},
        {"link to a directory",
         [](const TempRepo& r) {
             fs::create_directories(r.root() / "target");
             r.write("target/keep", "k");
             r.symlink("target", "l");
         },
         "l", true, true},
        {"directory with content", [](const TempRepo& r) { r.write("full/keep", "k"); }, "full", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        c.prepare(repo);
        auto removed = remove_worktree_path(repo.root(), c.path);
        EXPECT_EQ(removed.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(removed.error().is(WorkflowError::FileDelete));
            EXPECT_EQ(removed.error().message(), std::string("failed to delete ") + c.path);
        }
        struct stat st{};
        EXPECT_EQ(::lstat((repo.root() / c.path).c_str(), &st) != 0, c.gone);
    }
    TempRepo repo;
    fs::create_directories(repo.root() / "target");
    repo.write("target/keep", "k");
    repo.symlink("target", "l");
    ASSERT_TRUE(remove_worktree_path(repo.root(), "l"));
    EXPECT_EQ(repo.read("target/keep"), "k");  // the link went, not what it pointed to
    auto bad = remove_worktree_path(repo.root(), "../outside");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(WorkflowError::NonOsPath));
}

TEST(CheckOutEntries, WritesExactlyTheEntriesAndNothingThroughLinks) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}, {"other.txt", "other\n"}, {"x/y.txt", "y\n"},
                       {"new/deep/z.txt", "z\n"}});
    fs::create_directories(repo.root().parent_path() / "outside");
    const fs::path outside = repo.root().parent_path() / "outside" / "victim.txt";
    {
        std::ofstream(outside) << "outside\n";
    }
    repo.write("other.txt", "user edit\n");  // not listed: must survive
    repo.remove("a.txt");
    repo.symlink(outside.string(), "a.txt");  // a link at a target path
    repo.remove("new");
    const std::string index_bytes = repo.read(".git/index");

    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
    git::Repository handle(raw);
    auto id_of = [&](const char* revision) {
        git_oid id{};
        EXPECT_EQ(git_oid_fromstr(&id, trim(repo.git({"rev-parse", revision})).c_str()), 0);
        return id;
    };
    std::vector<CheckoutEntry> entries{{"new/deep/z.txt", id_of("HEAD:new/deep/z.txt"), 0100644},
                                       {"a.txt", id_of("HEAD:a.txt"), 0100755}};
    auto written = check_out_entries(handle.get(), repo.root(), entries);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(repo.read("a.txt"), "a\n");
    EXPECT_TRUE((fs::status(repo.root() / "a.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::is_symlink(repo.root() / "a.txt"));
    EXPECT_EQ(repo.read("new/deep/z.txt"), "z\n");
    EXPECT_EQ(repo.read("other.txt"), "user edit\n");
    std::ifstream in(outside);
    std::ostringstream victim;
    victim << in.rdbuf();
    EXPECT_EQ(victim.str(), "outside\n");
    EXPECT_EQ(repo.read(".git/index"), index_bytes);
    EXPECT_TRUE(check_out_entries(handle.get(), repo.root(), {}));
}

// A link or a file where a parent directory belongs, or a non-empty directory at the path, may
// be the user's own and is in no backup: the checkout refuses before it changes anything.
TEST(CheckOutEntries, RefusesToDestroyWhatStandsInTheWay) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&, const fs::path& outside)> arrange;
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"linked parent",
         [](const TempRepo& repo, const fs::path& outside) {
             repo.remove("dir");
             repo.symlink(outside.string(), "dir");
         },
         "dir/b.txt", "dir is in the way of dir/b.txt"},
        {"file in place of a parent",
         [](const TempRepo& repo, const fs::path&) {
             repo.remove("dir");
             repo.write("dir", "precious\n");
         },
         "dir/b.txt", "dir is in the way of dir/b.txt"},
        {"directory with files at the path",
         [](const TempRepo& repo, const fs::path&) {
             repo.remove("a.txt");
             repo.write("a.txt/keep", "precious\n");
         },
         "a.txt", "a.txt is a directory that is not empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit_files({{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}, {"link.txt", "l\n"}});
        const fs::path outside = repo.root().parent_path() / "outside";
        fs::create_directories(outside);
        repo.remove("link.txt");
        repo.symlink("a.txt", "link.txt");
        c.arrange(repo, outside);
        const std::string before = repo.git({"status", "--porcelain", "--untracked-files=all"});

        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
        git::Repository handle(raw);
        git_oid blob{};
        ASSERT_EQ(git_oid_fromstr(&blob, trim(repo.git({"rev-parse", "HEAD:a.txt"})).c_str()), 0);
        // link.txt comes first and would be replaced; the refusal must come before that.
        auto written = check_out_entries(handle.get(), repo.root(),
                                         {{"link.txt", blob, 0100644}, {c.path, blob, 0100644}});
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().to_string().find(c.reason), std::string::npos) << written.error().to_string();
        EXPECT_TRUE(fs::is_symlink(repo.root() / "link.txt"));
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), before);
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST(Revert, StashEntrySurvivesAProcessKilledMidRun) {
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
            Session session(repo, cli::StashScope::Untracked);
            auto guard = session.back_up();
            if (!guard || !hide_unstaged(guard->state(), session.selection().untracked)) {
                ::_exit(3);
            }
            repo.write("partial.txt", "half written by a formatter");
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
        ASSERT_NE(snapshot(repo), before);
        ASSERT_EQ(stash_list(repo).size(), 1u);
        fs::remove(ready);
        repo.git({"reset", "-q", "--hard"});
        repo.git({"stash", "apply", "-q", "--index"});
        EXPECT_EQ(snapshot(repo), before);
    }
}

}  // namespace
}  // namespace workflow
