/*
 * Drives WorktreeWriter and remove_file_and_empty_parents against a repository where a link to a
 * directory outside it, a link to a directory inside it, and a regular file each stand where a
 * path needs a directory. Writes through any of them must fail, and removals must succeed while
 * doing nothing. An ordinary nested path then checks that missing parents are made, the exact bits
 * are kept, and emptied parents are removed.
 */
#include "workflow/worktree_files.hpp"

#include "workflow/run_lock.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using test_support::TempRepo;

// Links put where directories belong, before a write or while a run goes: nothing is written or
// removed through one, and what stands there stays.
TEST(WorktreeFiles, NothingIsWrittenOrRemovedThroughALink) {
    TempRepo repo;
    repo.write("../elsewhere/x.txt", "outside\n");
    repo.write("real/y.txt", "y\n");
    repo.symlink("../elsewhere", "d");
    repo.symlink("real", "inside");
    repo.write("file", "a file\n");
    auto lock = workflow::RunLock::acquire(repo.root() / ".git");
    ASSERT_TRUE(lock) << lock.error().to_string();
    const workflow::WorktreeWriter writer(repo.root(), *lock);

    // The link to a directory inside the tree fails too, because every component is opened without
    // following links, wherever they lead.
    for (const char* path : {"d/x.txt", "d/new/z.txt", "inside/y.txt", "file/x.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(writer.write_file(path, "written\n", 0644));
        EXPECT_FALSE(writer.write_link(path, "target"));
        EXPECT_TRUE(workflow::remove_file_and_empty_parents(repo.root(), path));
    }
    EXPECT_EQ(repo.read("../elsewhere/x.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(repo.root().parent_path() / "elsewhere/new"));
    EXPECT_EQ(repo.read("real/y.txt"), "y\n");
    EXPECT_EQ(repo.read("file"), "a file\n");

    // Real directories are made and emptied as before.
    ASSERT_TRUE(writer.write_file("a/b/c.txt", "c\n", 0600));
    EXPECT_EQ(repo.read("a/b/c.txt"), "c\n");
    EXPECT_EQ(fs::status(repo.root() / "a/b/c.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(writer.write_link("a/l", "b/c.txt"));
    EXPECT_EQ(fs::read_symlink(repo.root() / "a/l"), "b/c.txt");
    ASSERT_TRUE(workflow::remove_file_and_empty_parents(repo.root(), "a/b/c.txt"));
    // b was left empty and goes, while a still holds the link l and stays.
    EXPECT_FALSE(fs::exists(repo.root() / "a/b"));
    EXPECT_TRUE(fs::is_symlink(repo.root() / "a/l"));
}

}  // namespace
