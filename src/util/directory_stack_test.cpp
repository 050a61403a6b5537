#include "util/directory_stack.hpp"

#include "util/unique_fd.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace util {
namespace {

namespace fs = std::filesystem;

// Paths in the order an index lists them, so that each look reuses what the one before found:
// a path below a link or a file is not there, whatever the link leads to, and a directory
// remembered for one path must not stand in for another that merely starts with its name.
TEST(DirectoryStack, LooksThroughDirectoriesOnlyAndNeverThroughALink) {
    test_support::TempDir dir;
    const fs::path& root = dir.path();
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "ab");
    fs::create_directories(root / "real");
    fs::create_directories(root / "linkb");
    for (const char* file : {"a/b/f", "a/g", "ab/f", "linkb/f", "real/f", "top"}) {
        std::ofstream(root / file) << "x";
    }
    fs::create_directory_symlink("real", root / "link");
    fs::create_directory_symlink("real", root / "a/b/link");
    const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);

    struct Case {
        const char* path;
        int error_number;  // of lstat; 0 for a regular file
    };
    const Case cases[] = {
        {"a/b/f", 0},           {"a/b/link/f", ENOTDIR}, {"a/b/missing/f", ENOENT}, {"a/b/zz", ENOENT},
        {"a/g", 0},             {"a/g/f", ENOTDIR},      {"ab/f", 0},              {"link/f", ENOTDIR},
        {"linkb/f", 0},
        {"missing/x/y", ENOENT}, {"real/f", 0},           {"top", 0},               {"top/f", ENOTDIR},
        {"a/b/f", 0},
    };
    DirectoryStack dirs(root_fd.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st {};
        EXPECT_EQ(dirs.lstat(c.path, st), c.error_number);
        EXPECT_EQ(dirs.is_file(c.path), c.error_number == 0);
    }
    EXPECT_EQ(dirs.enter("a/b/link"), ENOTDIR);
    EXPECT_EQ(dirs.enter("a/b"), 0);
    EXPECT_EQ(dirs.enter(""), 0);
}

}  // namespace
}  // namespace util
