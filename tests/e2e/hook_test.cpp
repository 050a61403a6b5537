// `frondelle init`, run as a user would, checked with the file system and with git itself.
#include "support/temp_repo.hpp"
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempRepo;

// No `frondelle` on the search path, so the hook names the binary under test.
const std::map<std::string, std::optional<std::string>> plain_path{{"PATH", "/usr/bin:/bin"}};

ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args, const fs::path& cwd = {},
                        const std::string& binary = FRONDELLE_BINARY) {
    args.insert(args.begin(), binary);
    return repo.run(args, cwd, plain_path);
}

std::string hook_for(const std::string& command_line) {
    return "#!/bin/sh\n# frondelle begin\n" + command_line + " \"$@\" || exit $?\n# frondelle end\n";
}

// A hook installed with --force over `legacy`, which it runs first.
std::string hook_after_legacy(const std::string& legacy, const std::string& command_line) {
    return "#!/bin/sh\n# The hook this one replaced, kept beside it: it runs first, as it ran before.\n"
           "if [ -x \"$(dirname \"$0\")\"/" + legacy + " ]; then \"$(dirname \"$0\")\"/" + legacy +
           " \"$@\" || exit $?; fi\n# frondelle begin\n" + command_line + " \"$@\" || exit $?\n# frondelle end\n";
}

std::string binary() {
    return fs::canonical(FRONDELLE_BINARY).string();
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

// Where the system cannot say which file runs (Linux without /proc, as in some containers and
// chroots; the old-kernel shim plays that), the hook names the file found as the shell that
// started us found it: by the path given, or on PATH.
TEST(InitHook, FindsItsOwnFileWithoutProc) {
    if (std::string_view(FRONDELLE_OLD_KERNEL_SHIM).empty()) {
        GTEST_SKIP() << "the old-kernel shim is built on Linux only";
    }
    TempRepo repo;
    const test_support::TempDir bin_dir;
    const fs::path bin = fs::canonical(bin_dir.path());
    fs::copy_file(FRONDELLE_BINARY, bin / "frondelle");
    fs::permissions(bin / "frondelle", fs::perms(0755));
    std::map<std::string, std::optional<std::string>> env{
        {"PATH", "/usr/bin:/bin"},
        {"LD_PRELOAD", FRONDELLE_OLD_KERNEL_SHIM},
        {"FRONDELLE_SHIM_REFUSE", "proc"},
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    const auto by_path = repo.run({binary(), "init"}, {}, env);
    ASSERT_EQ(by_path.status, 0) << by_path.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_for(binary()));

    // Started by its bare name from PATH.
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    const auto by_name = repo.run({"frondelle", "init"}, {}, env);
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_for((bin / "frondelle").string()));
}

// A directory removed under our feet is named as the problem, in our words.
TEST(InitHook, NamesARemovedCurrentDirectory) {
    TempRepo repo;
    for (const std::string command : {"init", "--diff=HEAD"}) {
        SCOPED_TRACE(command);
        const auto result = repo.run(
            {"/bin/sh", "-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$1\"", binary(), command}, {},
            plain_path);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find("failed to read the current directory: No such file or directory"), std::string::npos)
            << result.err;
    }
}

TEST(InitHook, InstallsAnExecutableHookAndSecondRunWritesNothing) {
    TempRepo repo;
    const fs::path hook = repo.root() / ".git/hooks/pre-commit";
    const auto first = frondelle(repo, {"init", "--", "--concurrent=4", "-q"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("Installed pre-commit hook at " + hook.string()), std::string::npos) << first.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_for(binary() + " --concurrent=4 -q"));
    const struct stat before = stat_of(hook);
    EXPECT_EQ(before.st_mode & 0777, 0755u & ~0022u);  // the test processes run with umask 022

    const auto second = frondelle(repo, {"init", "--", "--concurrent=4", "-q"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("Installed pre-commit hook at " + hook.string()), std::string::npos);
    const struct stat after = stat_of(hook);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(sys::mtime(after).tv_sec, sys::mtime(before).tv_sec);
    EXPECT_EQ(sys::mtime(after).tv_nsec, sys::mtime(before).tv_nsec);
    // Nothing was left behind next to the hook.
    for (const auto& entry : fs::directory_iterator(hook.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".pre-commit")) << entry.path();
    }
}

TEST(InitHook, UpdatesOnlyItsBlockInAHookWithOtherCommands) {
    TempRepo repo;
    const fs::path hook = repo.root() / ".git/hooks/pre-commit";
    const std::string before = "#!/bin/sh\necho first\n# frondelle begin\nold-frondelle -v \"$@\" || exit $?\n"
                               "# frondelle end\necho last\n";
    write_file(hook, before, fs::perms(0750));
    const auto result = frondelle(repo, {"init", "--", "--diff", "it's a range"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"),
              "#!/bin/sh\necho first\n# frondelle begin\n" + binary() +
                  " --diff 'it'\\''s a range' \"$@\" || exit $?\n# frondelle end\necho last\n");
    // The hook keeps its own permissions.
    EXPECT_EQ(stat_of(hook).st_mode & 0777, 0750u);
    // The quoted flag reaches the program as one argument.
    const auto words = repo.run({"sh", "-c", "set -- 'it'\\''s a range'; printf '%s|' \"$@\""});
    EXPECT_EQ(words.out, "it's a range|");
}

TEST(InitHook, AForeignHookIsReplacedOnlyWithForce) {
    TempRepo repo;
    const fs::path hook = repo.root() / ".git/hooks/pre-commit";
    const std::string foreign = "#!/bin/sh\n# frondelle end\n# frondelle begin\nmake lint\n";
    write_file(hook, foreign, fs::perms(0644));

    const auto refused = frondelle(repo, {"init"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("[FAILED] Error: pre-commit hook already exists at " + hook.string() +
                               "\nUse --force to overwrite\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), foreign);

    const auto forced = frondelle(repo, {"init", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The replaced hook is kept beside the new one, which runs it first (when it is executable:
    // git did not run this one, and neither does the new hook).
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_after_legacy("pre-commit.legacy", binary()));
    EXPECT_EQ(repo.read(".git/hooks/pre-commit.legacy"), foreign);
    EXPECT_EQ(stat_of(hook.parent_path() / "pre-commit.legacy").st_mode & 0777, 0644u);
    EXPECT_NE(forced.err.find("Kept the hook it replaced as " + hook.string() + ".legacy; it runs first"),
              std::string::npos)
        << forced.err;
    // A hook git would not have run becomes runnable wherever it is readable.
    EXPECT_EQ(stat_of(hook).st_mode & 0777, 0755u);
}

// With --force, the hooks that were there keep running, first, with the hook's arguments: a file
// (under the next free name when an older one was kept already) and a link, kept as a link. Their
// failure stops the commit before frondelle runs.
TEST(InitHook, ReplacedHooksRunFirst) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    const fs::path hooks = repo.root() / ".git/hooks";
    write_file(hooks / "pre-commit", "#!/bin/sh\necho first >> \"$PWD/../ran\"; exit $(cat \"$PWD/../status\")\n",
               fs::perms(0755));
    ASSERT_EQ(frondelle(repo, {"init", "--force"}).status, 0);
    write_file(repo.root() / "../shared-hook", "#!/bin/sh\necho shared >> \"$PWD/../ran\"\n", fs::perms(0755));
    fs::remove(hooks / "pre-commit");
    fs::create_symlink("../../../shared-hook", hooks / "pre-commit");
    const auto forced = frondelle(repo, {"init", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(fs::is_symlink(hooks / "pre-commit.legacy.1"));
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_after_legacy("pre-commit.legacy.1", binary()));

    // The hook now runs the link; the first kept hook is still there for whoever wants it.
    repo.write("../status", "0");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    const auto commit = repo.git_result({"commit", "-q", "-m", "through the kept hook"});
    EXPECT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(repo.read("../ran"), "shared\n");
    EXPECT_NE(commit.err.find("Could not find any staged files matching configured tasks"), std::string::npos)
        << commit.err;

    fs::remove(hooks / "pre-commit.legacy.1");
    fs::rename(hooks / "pre-commit.legacy", hooks / "pre-commit.legacy.1");
    repo.write("../status", "1");
    repo.write("a.txt", "c\n");
    repo.git({"add", "a.txt"});
    const auto blocked = repo.git_result({"commit", "-q", "-m", "blocked"});
    EXPECT_NE(blocked.status, 0);
    EXPECT_EQ(repo.read("../ran"), "shared\nfirst\n");
    EXPECT_EQ(blocked.err.find("Could not find"), std::string::npos) << blocked.err;
}

// A hook manager that owns core.hooksPath (husky's `.husky/_`) would overwrite frondelle's hook,
// and runs the user's `.husky/pre-commit`: init writes nothing there, with or without --force,
// and says which line to add to that hook; once it is there, init says so.
TEST(InitHook, AHookManagersDirectoryIsLeftToIt) {
    TempRepo repo;
    const std::string stub = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
    const std::string theirs = "npm test\n";
    repo.write(".husky/_/pre-commit", stub, true);
    repo.write(".husky/pre-commit", theirs);
    repo.git({"config", "core.hooksPath", ".husky/_"});
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        const auto result = frondelle(repo, force ? std::vector<std::string>{"init", "--force"}
                                                  : std::vector<std::string>{"init", "--", "-q"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, std::string("[WARN] core.hooksPath is .husky/_, which husky writes: add the line below "
                                          "to .husky/pre-commit instead\n") +
                                  binary() + (force ? "" : " -q") + " \"$@\" || exit $?\n\n");
        EXPECT_EQ(repo.read(".husky/_/pre-commit"), stub);
        EXPECT_EQ(repo.read(".husky/pre-commit"), theirs);
        EXPECT_FALSE(repo.exists(".husky/_/pre-commit.legacy"));
    }
    repo.write(".husky/pre-commit", theirs + binary() + "\n");
    const auto again = frondelle(repo, {"init"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "[COMPLETED] frondelle already runs from .husky/pre-commit, the pre-commit hook husky runs\n");
}

TEST(InitHook, AFailedWriteLeavesTheOldHookWhole) {
    TempRepo repo;
    const fs::path hook = repo.root() / ".git/hooks/pre-commit";
    const std::string before = "#!/bin/sh\n# frondelle begin\nold \"$@\" || exit $?\n# frondelle end\n";
    write_file(hook, before, fs::perms(0755));
    // No file may grow past zero bytes, so writing the new hook fails (SIGXFSZ ignored: EFBIG).
    const auto result = repo.run({"sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" init -- -q", binary()}, {},
                                 plain_path);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: failed to write " + hook.string() + ": "), std::string::npos) << result.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), before);
    for (const auto& entry : fs::directory_iterator(hook.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".pre-commit")) << entry.path();
    }
}

TEST(InitHook, AHookPathThatIsADirectoryIsNeverRemoved) {
    TempRepo repo;
    const fs::path hook = repo.root() / ".git/hooks/pre-commit";
    fs::create_directories(hook / "inside");
    const auto refused = frondelle(repo, {"init"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("pre-commit hook already exists at"), std::string::npos) << refused.err;

    const auto forced = frondelle(repo, {"init", "--force"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_NE(forced.err.find("Error: failed to remove " + hook.string() + ": "), std::string::npos) << forced.err;
    EXPECT_TRUE(fs::is_directory(hook / "inside"));
}

TEST(InitHook, HonoursCoreHooksPathAndLinkedWorktrees) {
    struct Case {
        const char* name;
        std::string hooks_path;  // empty: unset
        std::string expected;    // relative to the repository root
    };
    const Case cases[] = {
        {"relative, from a subdirectory", "my hooks/dir", "my hooks/dir/pre-commit"},
        {"optional and missing", ":(optional)missing", ".git/hooks/pre-commit"},
        {"optional and present", ":(optional)present", "present/pre-commit"},
        {"home", "~/global-hooks", "../home/global-hooks/pre-commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        fs::create_directories(repo.root() / "sub" / "deeper");
        fs::create_directories(repo.root() / "present");
        repo.git({"config", "core.hooksPath", c.hooks_path});
        const auto result = frondelle(repo, {"init"}, repo.root() / "sub" / "deeper");
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path hook = fs::weakly_canonical(repo.root() / c.expected);
        EXPECT_TRUE(fs::is_regular_file(hook)) << hook << "\n" << result.err;
        EXPECT_NE(result.err.find("Installed pre-commit hook at "), std::string::npos);
    }

    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    const fs::path worktree = repo.root().parent_path() / "linked";
    repo.git({"worktree", "add", "-q", worktree.string()});
    const auto result = frondelle(repo, {"init"}, worktree);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(repo.exists(".git/hooks/pre-commit")) << result.err;
}

TEST(InitHook, GitRunsTheHookWithTheFlagsFromTheTopOfTheWorkTree) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    // A copy of the program inside the work tree is called by a relative path.
    fs::create_directories(repo.root() / "tools");
    const fs::path copy = repo.root() / "tools" / "frondelle";
    fs::copy_file(FRONDELLE_BINARY, copy);
    const auto installed = frondelle(repo, {"init", "--", "--concurrent", "2", "-q"}, repo.root() / "tools", copy);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), hook_for("./tools/frondelle --concurrent 2 -q"));

    // Stand in for the program: record the arguments and refuse the commit.
    repo.write("tools/frondelle", "#!/bin/sh\nprintf '%s|' \"$@\" > ran.txt\nexit 3\n", true);
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    const auto commit = repo.git_result({"commit", "-q", "-m", "blocked"});
    EXPECT_NE(commit.status, 0);
    ASSERT_TRUE(repo.exists("ran.txt")) << commit.err;
    EXPECT_EQ(repo.read("ran.txt"), "--concurrent|2|-q|");
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "commit\n");

    repo.write("tools/frondelle", "#!/bin/sh\nexit 0\n", true);
    EXPECT_EQ(repo.git_result({"commit", "-q", "-m", "allowed"}).status, 0);
}

TEST(InitHook, OutsideARepositoryOnlyWarns) {
    TempRepo repo;
    const auto result = frondelle(repo, {"init"}, repo.home());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("No git repository in " + repo.home().string() + "; skipping hook installation"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(repo.home() / ".git"));
}

TEST(InitHook, BareRepositoryIsAnError) {
    TempRepo repo("--bare");
    const auto result = frondelle(repo, {"init"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: bare repository: frondelle cannot install a pre-commit hook"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(repo.root() / "hooks" / "pre-commit"));
}

}  // namespace
