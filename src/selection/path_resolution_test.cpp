/*
 * Checks lexical normalisation on fixed strings, link replacement on links built in a temporary
 * directory, and the three ways `resolve_links` fails.
 */
#include "selection/path_resolution.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using selection::Components;

// Builds the same "/a/b" form as `join`, with "/" for no components.
std::string joined(const Components& components) {
    std::string out;
    for (const auto& c : components) {
        out += "/" + c;
    }
    return out.empty() ? "/" : out;
}

TEST(PathResolution, NormalizesWithoutTheFileSystem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},   {"/a/b/../../..", "/"},
        {"//a//b/", "/a/b"},     {"/a/b/.", "/a/b"}, {"/", "/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(joined(selection::normalize_lexically(input)), expected) << input;
    }
}

TEST(PathResolution, ReplacesLinksComponentByComponent) {
    test_support::TempDir dir;
    const fs::path& t = dir.path();
    fs::create_directories(t / "real/deep");
    fs::create_symlink("real", t / "rel");                // relative to the link's directory
    fs::create_symlink(t / "real/deep", t / "abs");       // absolute
    fs::create_symlink("../real", t / "real/up");         // climbs out again
    fs::create_symlink("rel/deep", t / "chain");          // a link through a link
    fs::create_symlink("nowhere", t / "dangling");
    // `t` is only normalised lexically here, so the expected strings hold only when the temporary
    // directory's own path has no links.
    const std::string base = joined(selection::normalize_lexically(t));
    const std::pair<fs::path, std::string> cases[] = {
        {t / "rel/x", base + "/real/x"},
        {t / "abs/x", base + "/real/deep/x"},
        {t / "real/up/up/deep", base + "/real/deep"},
        {t / "chain/missing/y", base + "/real/deep/missing/y"},
        {t / "dangling/z", base + "/nowhere/z"},
    };
    for (const auto& [input, expected] : cases) {
        auto resolved = selection::resolve_links(selection::normalize_lexically(input));
        ASSERT_TRUE(resolved) << input << ": " << resolved.error().to_string();
        EXPECT_EQ(joined(*resolved), expected) << input;
    }
    // A `..` met after a link (from a link's target) counts from where the link leads.
    Components through = selection::normalize_lexically(t / "abs");
    // "abs" has an absolute target, so everything before it is replaced. The ".." then removes
    // "deep" from real/deep.
    through.insert(through.end(), {"..", "x"});
    auto resolved = selection::resolve_links(through);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(joined(*resolved), base + "/real/x");
}

TEST(PathResolution, FailsOnLoopsAndClimbsAboveTheRoot) {
    test_support::TempDir dir;
    fs::create_symlink("b", dir.path() / "a");
    fs::create_symlink("a", dir.path() / "b");
    std::string up;
    // Far more "../" than the temporary directory is deep, so the target's `..` components empty
    // the resolved prefix and then fail.
    for (int i = 0; i < 64; ++i) {
        up += "../";
    }
    fs::create_symlink(up, dir.path() / "up");

    // "a" and "b" point at each other, so the 33rd link followed fails.
    auto loop = selection::resolve_links(selection::normalize_lexically(dir.path() / "a/x"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().to_string(), "more than 32 symbolic links");
    auto climb = selection::resolve_links(selection::normalize_lexically(dir.path() / "up/x"));
    ASSERT_FALSE(climb);
    EXPECT_EQ(climb.error().to_string(), "'..' leads above the root");
    // 3000 components exceed 2048 as soon as the first one is taken, before the file system is
    // touched.
    Components long_path(3000, "c");
    EXPECT_FALSE(selection::resolve_links(long_path));
}

}  // namespace
