#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::TempRepo;

// A formatter fixing a partially staged file, in every form of index the largest repositories
// keep: the fix is staged, the unstaged edit comes back with the fix merged in, and the index
// keeps its form and the data git keeps in it.
TEST(IndexForms, AFixOfAPartiallyStagedFileIsStagedAndTheIndexKeepsItsForm) {
    struct Form {
        const char* name;
        std::vector<std::vector<std::string>> commands;
        // Prints something exactly while the form holds (no path here holds an extension's name).
        std::vector<std::string> check;
    };
    const Form forms[] = {
        {"split", {{"git", "config", "core.splitIndex", "true"}, {"git", "update-index", "--split-index"}},
         {"git", "rev-parse", "--shared-index-path"}},
        {"split, a new shared index on every write",
         {{"git", "config", "core.splitIndex", "true"}, {"git", "config", "splitIndex.maxPercentChange", "0"},
          {"git", "update-index", "--split-index"}},
         {"git", "rev-parse", "--shared-index-path"}},
        {"sparse", {{"git", "sparse-checkout", "set", "--cone", "--sparse-index", "in"}},
         {"sh", "-c", "git ls-files --sparse | grep -x out/"}},
        {"untracked cache",
         {{"git", "config", "core.untrackedCache", "true"}, {"git", "update-index", "--untracked-cache"},
          {"git", "status", "--porcelain"}},
         {"sh", "-c", "grep -qa UNTR .git/index && echo kept"}},
        {"fsmonitor",
         {{"sh", "-c", "printf '#!/bin/sh\\nprintf \"token\\\\0in/a.txt\\\\0\"\\n' > .git/monitor && chmod +x .git/monitor"},
          {"sh", "-c", "git config core.fsmonitor \"$PWD/.git/monitor\""},
          {"git", "status", "--porcelain"}},
         {"sh", "-c", "grep -qa FSMN .git/index && echo kept"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        const std::string config =
            "'*.txt': sh -c 'for f; do sed s/three/THREE/ \"$f\" > ../edit && cat ../edit > \"$f\"; done' sh\n";
        repo.write(".frondelle.yml", config);
        repo.commit_files({{"in/a.txt", "one\ntwo\nthree\nfour\nfive\nsix\n"}, {"out/x.txt", "x\n"},
                           {"out/deep/y.txt", "y\n"}, {".frondelle.yml", config}});
        // An intent-to-add entry needs extended flags; in a split index it lands in the shared
        // index, while the index's own file may be of version 2.
        repo.write("new.txt", "new\n");
        repo.git({"add", "-N", "new.txt"});
        for (const auto& command : form.commands) {
            const auto done = repo.run(command, repo.root());
            ASSERT_EQ(done.status, 0) << done.err;
        }
        repo.write("in/a.txt", "one staged\ntwo\nthree\nfour\nfive\nsix\n");
        repo.git({"add", "in/a.txt"});
        repo.write("in/a.txt", "one staged\ntwo\nthree\nfour\nfive\nsix unstaged\n");
        ASSERT_FALSE(repo.run(form.check, repo.root()).out.empty());
        // What git's own fsck says after `git add` (of a sparse index it reports the trees of the
        // changed directories missing until it has written them itself): a run must leave it so.
        const int fsck_before = repo.git_result({"fsck", "--no-dangling"}).status;

        const auto result = repo.run({FRONDELLE_BINARY});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(repo.git({"show", ":in/a.txt"}), "one staged\ntwo\nTHREE\nfour\nfive\nsix\n");
        EXPECT_EQ(repo.read("in/a.txt"), "one staged\ntwo\nTHREE\nfour\nfive\nsix unstaged\n");
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), "MM in/a.txt\n A new.txt\n");
        EXPECT_EQ(repo.git({"stash", "list"}), "");
        const auto fsck = repo.git_result({"fsck", "--no-dangling"});
        EXPECT_EQ(fsck.status, fsck_before) << fsck.out << fsck.err;
        EXPECT_FALSE(repo.run(form.check, repo.root()).out.empty());
    }
}

}  // namespace
