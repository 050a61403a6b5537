/*
 * Builds a repository with nested directories, a file name that sorts between a tree and that
 * tree's contents, a deleted directory, a file that becomes a directory, a file that becomes a
 * symlink, and a mode-only change. It then checks that diff_trees, formatted as name-status lines,
 * matches `git diff-tree -r --no-renames --name-status` byte for byte. A second run checks that a
 * failing visitor stops the walk after its first call.
 */
#include "git/tree_diff.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace git {
namespace {

using test_support::TempRepo;

// `git diff-tree -r` is the oracle: the same paths with the same status letters, in its order.
TEST(TreeDiff, ListsWhatGitDiffTreeLists) {
    TempRepo repo;
    repo.commit_files({{"a/one", "1\n"},
                       {"a/b/two", "2\n"},
                       {"a/b/c/three", "3\n"},
                       {"a.txt", "sorts between a and a/\n"},
                       {"gone/x", "x\n"},
                       {"file", "becomes a directory\n"},
                       {"link", "becomes a link\n"},
                       {"same/untouched", "u\n"}});
    const std::string from = repo.rev_parse("HEAD^{tree}");
    repo.write("a/b/c/three", "3 changed\n");
    repo.write("a/new", "new\n");
    repo.remove("gone/x");
    repo.remove("file");
    repo.write("file/inside", "now a directory\n");
    repo.remove("link");
    repo.symlink("target", "link");
    repo.git({"add", "-A"});
    // The mode change is made in the index only, so the new tree must come from write-tree and not
    // from a commit.
    repo.git({"update-index", "--chmod=+x", "a/one"});
    // write-tree prints the id followed by a newline; only the hex id is kept.
    const std::string to = repo.git({"write-tree"}).substr(0, GIT_OID_HEXSZ);

    std::string ours;
    const Repository handle = test_support::open_repository(repo);
    git_oid from_id{};
    git_oid to_id{};
    ASSERT_EQ(git_oid_fromstr(&from_id, from.c_str()), 0);
    ASSERT_EQ(git_oid_fromstr(&to_id, to.c_str()), 0);
    auto walked = diff_trees(handle.get(), from_id, to_id, [&](const TreeChange& change) -> util::Result<void> {
        char status = 'M';
        if (!change.old) {
            status = 'A';
        } else if (!change.now) {
            status = 'D';
        } else if ((change.old->mode & 0170000) != (change.now->mode & 0170000)) {
            status = 'T';
        }
        ours += std::string(1, status) + "\t" + change.path + "\n";
        return {};
    });
    ASSERT_TRUE(walked) << walked.error().to_string();
    EXPECT_EQ(ours, repo.git({"diff-tree", "-r", "--no-renames", "--name-status", from, to}));
    EXPECT_NE(ours.find("a/one"), std::string::npos);  // a mode change alone is a change

    // A visitor's failure ends the walk and is the result.
    int calls = 0;
    auto stopped = diff_trees(handle.get(), from_id, to_id, [&](const TreeChange&) -> util::Result<void> {
        ++calls;
        return util::fail(util::Error("stop"));
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "stop");
    // One call only, because walk returns at the first failure without visiting the remaining
    // changes.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace git
