#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::TempRepo;

// `--files` with a directory lints the files git lists below it; a path outside the working tree
// or one that does not exist is an error naming it, so a check written that way cannot pass
// without linting anything.
TEST(Selection, GivenDirectoriesExpandAndBadPathsFail) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.js': ./tools/list\n");
    repo.write("tools/list", "#!/bin/sh\nfor f in \"$@\"; do echo \"${f#$PWD/}\"; done > ../listed\n", true);
    repo.write(".gitignore", "*.min.js\n");
    repo.commit_files({{"src/a.js", "a\n"}, {"src/lib/b.js", "b\n"}, {"other/c.js", "c\n"}});
    repo.write("src/new.js", "untracked\n");
    repo.write("src/vendor.min.js", "ignored\n");
    repo.write("../elsewhere/x.js", "outside\n");

    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), FRONDELLE_BINARY);
        return repo.run(args);
    };
    const auto dir = run({"--files", "src/"});
    EXPECT_EQ(dir.status, 0) << dir.err;
    EXPECT_EQ(repo.read("../listed"), "src/a.js\nsrc/lib/b.js\nsrc/new.js\n");

    const auto outside = run({"--files", "src/a.js", "../elsewhere/x.js"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "[FAILED] Error: path ../elsewhere/x.js is outside the working tree\n");

    const auto missing = run({"--files", "nothere.js"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "[FAILED] Error: path nothere.js does not exist\n");
}

// A directory of staged files replaced by a link to one elsewhere, and another by a link to
// itself: no mode hands a command a path through either (a formatter would rewrite the file
// elsewhere), the default mode names the staged files it leaves out, and the loop stops nothing.
TEST(Selection, NoCommandWorksThroughALink) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'for f; do sed s/^/formatted-/ \"$f\" > ../edit && cat ../edit > \"$f\"; done' sh\n");
    repo.commit_files({{"d/a.txt", "a\n"}, {"loop/x.txt", "x\n"}, {"k.txt", "k\n"}}, "c0");
    repo.commit_files({{"d/a.txt", "a1\n"}, {"k.txt", "k1\n"}}, "c1");
    repo.write("d/a.txt", "staged\n");
    repo.write("loop/x.txt", "staged\n");
    repo.write("k.txt", "staged\n");
    repo.git({"add", "d/a.txt", "loop/x.txt", "k.txt"});
    repo.write("../elsewhere/a.txt", "outside\n");
    repo.remove("d");
    repo.symlink("../elsewhere", "d");
    repo.remove("loop");
    repo.symlink("loop", "loop");
    const std::string staged_before = repo.git({"ls-files", "--stage", "d", "loop"});

    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), FRONDELLE_BINARY);
        return repo.run(args);
    };
    const auto hook = run({});
    EXPECT_EQ(hook.status, 0) << hook.err;
    const std::string shown = hook.out + hook.err;
    EXPECT_NE(shown.find("Not checking d/a.txt: something else stands where it is staged (d is a symbolic link)"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Not checking loop/x.txt: something else stands where it is staged (loop is a symbolic link)"),
              std::string::npos)
        << shown;
    EXPECT_EQ(repo.git({"show", ":k.txt"}), "formatted-staged\n");
    EXPECT_EQ(repo.git({"ls-files", "--stage", "d", "loop"}), staged_before);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--all"}, {"--diff", "HEAD~1"}}) {
        SCOPED_TRACE(args[0]);
        const auto other = run(args);
        EXPECT_EQ(other.status, 0) << other.err;
    }
    const auto given = run({"--files", "k.txt", "d/a.txt"});
    EXPECT_EQ(given.status, 1);
    EXPECT_EQ(given.err, "[FAILED] Error: path d/a.txt is beyond the symbolic link d\n");

    EXPECT_EQ(repo.read("../elsewhere/a.txt"), "outside\n");
}

// Run by hand during a merge whose conflicted file's directory became a link: the file beyond it
// is neither read into the backup nor written back, its unmerged stages stay, and the run goes on.
TEST(Selection, AnUnmergedFileBeyondALinkIsLeftAlone) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': sh -c 'for f; do sed s/^/formatted-/ \"$f\" > ../edit && cat ../edit > \"$f\"; done' sh\n");
    repo.commit_files({{"d/c.txt", "base\n"}, {"k.txt", "k\n"}});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit_files({{"d/c.txt", "theirs\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"d/c.txt", "ours\n"}});
    EXPECT_NE(repo.git_result({"merge", "-q", "other"}).status, 0);
    repo.write("../elsewhere/c.txt", "outside\n");
    repo.remove("d");
    repo.symlink("../elsewhere", "d");
    repo.write("k.txt", "staged\n");
    repo.git({"add", "k.txt"});
    const std::string unmerged = repo.git({"ls-files", "--stage", "d"});

    const auto run = repo.run({FRONDELLE_BINARY});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE((run.out + run.err).find("Not checking d/c.txt: something else stands where it is staged"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(repo.git({"ls-files", "--stage", "d"}), unmerged);
    EXPECT_EQ(repo.git({"show", ":k.txt"}), "formatted-staged\n");
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_EQ(repo.read("../elsewhere/c.txt"), "outside\n");
}

// The largest repositories keep their index split or sparse; a run there selects what git shows
// as staged, and leaves the index in the form it had.
TEST(Selection, SplitAndSparseIndexesSelectTheStagedFiles) {
    struct Form {
        const char* name;
        std::vector<std::vector<std::string>> commands;
        std::vector<std::string> check;  // prints something exactly while the form holds
    };
    const Form forms[] = {
        {"split", {{"git", "config", "core.splitIndex", "true"}, {"git", "update-index", "--split-index"}},
         {"git", "rev-parse", "--shared-index-path"}},
        {"sparse", {{"git", "sparse-checkout", "set", "--cone", "--sparse-index", "in"}},
         {"sh", "-c", "git ls-files --sparse | grep -x out/"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        repo.write(".frondelle.yml", "'*.txt': ./tools/lint\n");
        repo.write("tools/lint", "#!/bin/sh\necho \"$*\" >> ../linted\n", true);
        repo.commit_files({{"in/a.txt", "zero\n2\n"}, {"out/x.txt", "x\n"}, {"out/deep/y.txt", "y\n"}});
        for (const auto& command : form.commands) {
            const auto done = repo.run(command, repo.root());
            ASSERT_EQ(done.status, 0) << done.err;
        }
        repo.write("in/a.txt", "one\n2\n");
        repo.git({"add", "in/a.txt"});
        repo.write("in/a.txt", "one\n2\nthree\n");  // partially staged
        repo.write("in/b.txt", "b\n");
        repo.git({"add", "in/b.txt"});
        ASSERT_FALSE(repo.run(form.check, repo.root()).out.empty());
        const std::string status = repo.git({"status", "--porcelain=v2"});

        const auto result = repo.run({FRONDELLE_BINARY, "--dry-run"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("*.txt — 2 files"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("in/a.txt\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("in/b.txt\n"), std::string::npos) << result.out;
        EXPECT_EQ(repo.git({"status", "--porcelain=v2"}), status);
        EXPECT_FALSE(repo.run(form.check, repo.root()).out.empty());

        // Named by GIT_INDEX_FILE, as git names the index for a commit hook.
        const auto named = repo.run({FRONDELLE_BINARY, "--dry-run"}, repo.root(),
                                    {{"GIT_INDEX_FILE", (repo.root() / ".git/index").string()}});
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(named.out, result.out);
    }
}

}  // namespace
