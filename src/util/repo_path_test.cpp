/*
 * Checks that RepoPathSet orders paths byte by byte and that to_fs_path accepts only paths that
 * stay below the work tree, failing the others with the shared quoted message.
 */
#include "util/repo_path.hpp"

#include "util/shown.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace util {
namespace {

TEST(RepoPathSet, OrdersByteWise) {
    // Uppercase sorts before lowercase, '.' before '/', and a byte from 0x80 up sorts last because
    // bytes compare unsigned.
    const RepoPathSet paths{"a/b", "a.txt", "B.txt", "a.c", "\xff.bin"};
    const std::vector<RepoPath> expected{"B.txt", "a.c", "a.txt", "a/b", "\xff.bin"};
    EXPECT_EQ(std::vector<RepoPath>(paths.begin(), paths.end()), expected);
}

TEST(RepoPath, ConvertsOnlyPathsThatStayBelowTheWorkTree) {
    struct Case {
        std::string path;
        bool ok;
    };
    // The empty path is accepted and maps to the work dir itself, while "a/..b" passes because no
    // component equals "..".
    const Case cases[] = {
        {"a/b.txt", true},        {"", true},           {"dir with space/x", true},
        {"\xfe\xff", true},       {"..", false},        {"a/../b", false},
        {"/etc/passwd", false},   {std::string("a\0b", 3), false},
        {"a/..b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = to_fs_path("/repo", c.path);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            // Quoted as git quotes it: a name that holds a NUL or a line feed shows as what it is.
            EXPECT_EQ(result.error().message(), "cannot represent " + quote_path(c.path) + " as a filesystem path");
        }
    }
    EXPECT_EQ(*to_fs_path("/repo", "a/b.txt"), std::filesystem::path("/repo/a/b.txt"));
}

}  // namespace
}  // namespace util
