/*
 * Checks the tree that `index_tree` builds from an `IndexFile`, and the `matches_head` answer
 * derived from it, against the real `git` command on throwaway repositories. Each case makes a
 * fresh `TempRepo`, puts its index into some state with `git` itself, then opens a library handle
 * and reads the index file as it now stands. The tree id is computed in both `TreeWrite` modes and
 * compared with `git write-tree`. Conflicted indexes and unborn branches are covered through
 * `matches_head`.
 */
#include "git/index_update.hpp"
#include "git/tree_edit.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace git {
namespace {

using test_support::TempRepo;

// `git_oid_tostr_s` fills a thread-local buffer, so the text is copied into a string at once.
std::string hex(const git_oid& id) {
    return git_oid_tostr_s(&id);
}

// A failed read is recorded on the test and then thrown, so the caller never goes on with an empty
// index.
IndexFile read_index(const TempRepo& repo) {
    auto index = IndexFile::read(repo.root() / ".git" / "index", repo.root() / ".git");
    if (!index) {
        ADD_FAILURE() << index.error().to_string();
        throw std::runtime_error("unreadable index");
    }
    return std::move(*index);
}

void make_files(const TempRepo& repo) {
    // Files at depths one to three give a cache tree with nested entries under `a`, a sibling `d`
    // and a file at the root.
    repo.commit_files({{"a/one", "1\n"}, {"a/b/two", "2\n"}, {"a/b/c/three", "3\n"}, {"d/four", "4\n"}, {"top", "t\n"}});
}

// The tree we make of an index must be the one `git write-tree` makes, whatever state the cache
// tree is in, and every object it names must be in the object database.
TEST(IndexTree, IsWhatGitWriteTreeMakes) {
    // One index state to test: its label for the trace and the commands that produce it.
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> setup;
    };
    const Case cases[] = {
        {"a cache tree valid everywhere", [](const TempRepo& r) { r.git({"read-tree", "HEAD"}); }},
        {"a change below valid siblings",
         [](const TempRepo& r) {
             // `read-tree HEAD` leaves every cache-tree entry valid; the later add then
             // invalidates only `a/b/c` and its parents, leaving `d` valid.
             r.git({"read-tree", "HEAD"});
             r.write("a/b/c/three", "3 changed\n");
             r.git({"add", "a/b/c/three"});
         }},
        {"no cache tree at all",
         [](const TempRepo& r) {
             // Emptying the index and adding everything again yields the same entries but, as the
             // case's name says, no cache tree at all.
             r.git({"read-tree", "--empty"});
             r.git({"add", "."});
         }},
        {"removals, a new directory and a file where a directory was",
         [](const TempRepo& r) {
             // `a/b` is first removed as a directory and then added back as a file, while `e/f` is
             // a directory new at two levels.
             r.git({"rm", "-q", "--cached", "-r", "a/b"});
             r.write("a/b", "now a file\n");
             r.write("e/f/new", "new\n");
             r.git({"add", "a/b", "e/f/new"});
         }},
        {"intent-to-add entries, one alone in its directory",
         [](const TempRepo& r) {
             r.write("a/later", "later\n");
             r.write("g/only", "only\n");
             // Intent-to-add entries are left out of the tree, so `g` must disappear entirely
             // rather than become an empty tree.
             r.git({"add", "-N", "a/later", "g/only"});
         }},
        {"a cone sparse index",
         [](const TempRepo& r) {
             // In cone mode only `d` stays expanded; the other directories collapse into sparse
             // directory entries whose trees come from HEAD.
             r.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
             r.git({"sparse-checkout", "set", "d"});
             r.write("d/four", "4 changed\n");
             r.git({"add", "d/four"});
         }},
        {"a split index of version 4",
         [](const TempRepo& r) {
             // Version 4 compresses the paths against each other, and the split keeps most entries
             // in a separate shared index file.
             r.git({"update-index", "--index-version", "4", "--split-index"});
             r.write("a/one", "1 changed\n");
             r.git({"add", "a/one"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        make_files(repo);
        c.setup(repo);
        const Repository handle = test_support::open_repository(repo);
        const IndexFile index = read_index(repo);
        // Both modes must give the same id; only `Objects` writes the trees, which the `fsck`
        // check below then requires.
        auto ids_only = index_tree(handle.get(), index, TreeWrite::IdsOnly);
        auto written = index_tree(handle.get(), index, TreeWrite::Objects);
        ASSERT_TRUE(ids_only) << ids_only.error().to_string();
        ASSERT_TRUE(written) << written.error().to_string();
        // `write-tree` prints the id followed by a newline; the slice keeps just the hex digits.
        const std::string expected = repo.git({"write-tree"}).substr(0, GIT_OID_HEXSZ);
        EXPECT_EQ(hex(*ids_only), expected);
        EXPECT_EQ(hex(*written), expected);
        EXPECT_EQ(repo.git_result({"fsck", "--no-dangling", "--connectivity-only"}).status, 0);
    }
}

TEST(IndexTree, AConflictMakesNoTreeAndNeverMatchesHead) {
    TempRepo repo;
    repo.commit_files({{"c.txt", "base\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_files({{"c.txt", "side\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "main\n"}});
    // Both branches changed `c.txt` from the base, so the merge stops with the conflict's stages
    // in the index.
    EXPECT_NE(repo.git_result({"merge", "-q", "side"}).status, 0);
    const Repository handle = test_support::open_repository(repo);
    const IndexFile index = read_index(repo);
    auto tree = index_tree(handle.get(), index, TreeWrite::IdsOnly);
    ASSERT_FALSE(tree);
    // The tree builder rejects the unmerged index, but `matches_head` turns that rejection into a
    // plain `false`.
    EXPECT_TRUE(tree.error().is(IndexTreeError::Unmerged));
    auto same = matches_head(handle.get(), index);
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_FALSE(*same);
}

TEST(IndexTree, MatchesHeadOnlyWhenACommitWouldBeEmpty) {
    TempRepo repo;
    {
        // Unborn: only the empty index makes HEAD's (empty) tree.
        const Repository handle = test_support::open_repository(repo);
        auto same = matches_head(handle.get(), read_index(repo));
        ASSERT_TRUE(same) << same.error().to_string();
        EXPECT_TRUE(*same);
    }
    make_files(repo);
    repo.write("a/b/two", "2 changed\n");
    repo.git({"add", "a/b/two"});
    // One handle serves both checks; only the index is read again after each `git add`.
    const Repository handle = test_support::open_repository(repo);
    auto differs = matches_head(handle.get(), read_index(repo));
    ASSERT_TRUE(differs) << differs.error().to_string();
    EXPECT_FALSE(*differs);
    // Writing back the committed content restores the blob id, so the index matches HEAD again
    // even though it was modified in between.
    repo.write("a/b/two", "2\n");
    repo.git({"add", "a/b/two"});
    auto same = matches_head(handle.get(), read_index(repo));
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_TRUE(*same);
}

}  // namespace
}  // namespace git
