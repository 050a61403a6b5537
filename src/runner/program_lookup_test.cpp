/*
 * Exercises program lookup against a temporary tree that SetUp builds. The tree has tool
 * directories inside and above the working tree, a deeper one under web, and a regular file
 * sitting where web/app's vendor/bin would be. Table-driven cases check the order search_path_for
 * lists directories in and how resolve_program treats absolute, relative, unknown, non-executable
 * and directory words. Further cases cover symlinks and the wording of describe_not_found.
 */
#include "runner/program_lookup.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace runner {
namespace {

namespace fs = std::filesystem;

// Writes a one-line shell script and sets its mode to 0755 or 0644, so tests can tell an
// executable tool from a plain file.
void make_tool(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// outer/
//   node_modules/.bin/tool      above the working tree: never used
//   repo/                       the working tree
//     node_modules/.bin/tool
//     vendor/bin/
//     web/
//       node_modules/.bin/tool  deeper: wins
//       app/vendor/bin          a regular file, not a directory
class ProgramLookup : public ::testing::Test {
protected:
    void SetUp() override {
        outer = tmp.path();
        root = outer / "repo";
        make_tool(outer / "node_modules/.bin/tool");
        make_tool(root / "node_modules/.bin/tool");
        fs::create_directories(root / "vendor/bin");
        make_tool(root / "web/node_modules/.bin/tool");
        fs::create_directories(root / "web/app/vendor");
        // A regular file at a tool directory's path, which search_path_for must skip because it is
        // not a directory.
        std::ofstream(root / "web/app/vendor/bin") << "not a directory\n";
        // A directory with no tool directories of its own.
        fs::create_directories(root / "plain");
    }

    test_support::TempDir tmp;
    fs::path outer;
    fs::path root;
};

// .venv/bin exists nowhere in the tree, so no expected path contains it.
TEST_F(ProgramLookup, SearchPathListsToolDirsDeepestFirstThenPath) {
    struct Case {
        const char* name;
        fs::path dir;
        std::optional<std::string> path;
        std::optional<std::string> expected;
    };
    const std::string r = root.string();
    const Case cases[] = {
        {"at the root, table order", root, "/usr/bin:/bin", r + "/node_modules/.bin:" + r + "/vendor/bin:/usr/bin:/bin"},
        {"deeper directory first", root / "web", "/usr/bin",
         r + "/web/node_modules/.bin:" + r + "/node_modules/.bin:" + r + "/vendor/bin:/usr/bin"},
        {"file named like a tool dir ignored", root / "web/app", "/usr/bin",
         r + "/web/node_modules/.bin:" + r + "/node_modules/.bin:" + r + "/vendor/bin:/usr/bin"},
        {"PATH unset", root, std::nullopt, r + "/node_modules/.bin:" + r + "/vendor/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_path_for(c.dir, root, c.path), c.expected);
    }
}

TEST_F(ProgramLookup, NoToolDirsBelowTheRootMeansNoSearchPath) {
    // `plain` has none and the one above the working tree does not count.
    const fs::path inner = root / "plain";
    // With inner as its own root the walk ends at once, so neither the repository's tool
    // directories nor the one in outer are seen.
    EXPECT_EQ(search_path_for(inner, inner, "/usr/bin"), std::nullopt);
    // The same directory as a root two levels up does see the repository's tool dirs.
    EXPECT_TRUE(search_path_for(inner, root, "/usr/bin").has_value());
    // A sibling whose name merely starts with the root's name is not inside it.
    fs::create_directories(outer / "repo-other/x");
    // lies_within compares whole components, so "repo-other" is not inside "repo".
    EXPECT_EQ(search_path_for(outer / "repo-other/x", root, "/usr/bin"), std::nullopt);
}

TEST_F(ProgramLookup, ToolDirWithColonCannotJoinAPath) {
    fs::create_directories(outer / "a:b/node_modules/.bin");
    // The tool directory exists but its path holds ':', so no search path is produced.
    EXPECT_EQ(search_path_for(outer / "a:b", outer / "a:b", "/usr/bin"), std::nullopt);
}

TEST_F(ProgramLookup, ResolvesAlongTheSearchPath) {
    const auto web_path = search_path_for(root / "web", root, "/usr/bin:/bin");
    EXPECT_EQ(resolve_program("tool", root / "web", web_path), (root / "web/node_modules/.bin/tool").string());
    // "sh" is in no tool directory, so resolution falls through to the PATH entries after them.
    EXPECT_EQ(resolve_program("sh", root / "web", web_path), "/usr/bin/sh");

    make_tool(root / "scripts/check");
    make_tool(root / "scripts/not-executable", false);
    // A directory with execute bits, which is_executable_file rejects.
    fs::create_directories(root / "scripts/dir-tool");
    ::chmod((root / "scripts/dir-tool").c_str(), 0755);
    const std::optional<std::string> scripts = (root / "scripts").string();
    struct Case {
        const char* name;
        std::string word;
        std::string expected;
    };
    const Case cases[] = {
        {"relative with a slash, from the working dir", "scripts/check", (root / "scripts/check").string()},
        {"absolute used as is", "/no/such/tool", "/no/such/tool"},
        {"unknown word unchanged", "frondelle-no-such-tool", "frondelle-no-such-tool"},
        {"not executable: unchanged", "not-executable", "not-executable"},
        {"directory is not a program", "dir-tool", "dir-tool"},
        {"found along the given path", "check", (root / "scripts/check").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs from the root with only the scripts directory as the search path.
        EXPECT_EQ(resolve_program(c.word, root, scripts), c.expected);
    }
}

TEST_F(ProgramLookup, SymlinkToExecutableCounts) {
    make_tool(root / "real-tool");
    fs::create_directories(root / "links");
    fs::create_symlink(root / "real-tool", root / "links/linked");
    // A link whose target does not exist, which stat fails on.
    fs::create_symlink(root / "missing", root / "links/dangling");
    EXPECT_TRUE(is_executable_file(root / "links/linked"));
    EXPECT_FALSE(is_executable_file(root / "links/dangling"));
}

TEST_F(ProgramLookup, NamesWhereAMissingProgramWasLookedFor) {
    const fs::path web = root / "web";
    // web's own tool directory is shown with "./", the root's with "../"; the root's vendor/bin is
    // empty but still listed, since it exists.
    EXPECT_EQ(describe_not_found(web, search_path_for(web, root, "/usr/bin:/bin")),
              "not found in ./node_modules/.bin, ../node_modules/.bin, ../vendor/bin, or PATH");
    EXPECT_EQ(describe_not_found(root, search_path_for(root, root, std::nullopt)),
              "not found in ./node_modules/.bin, ./vendor/bin, or PATH");
    const fs::path bare = root / "docs";
    fs::create_directories(bare);
    // outer lies above the root "outer/nowhere", so nothing is collected and the fallback names
    // every table entry.
    EXPECT_EQ(describe_not_found(outer, search_path_for(outer, outer / "nowhere", "/usr/bin")),
              "not found in ./node_modules/.bin, ./vendor/bin, ./.venv/bin, or PATH");
    EXPECT_EQ(describe_not_found(bare, std::nullopt),
              "not found in ./node_modules/.bin, ./vendor/bin, ./.venv/bin, or PATH");
    fs::create_directories(bare / ".venv/bin");
    // A single place gets no comma before "or PATH".
    EXPECT_EQ(describe_not_found(bare, search_path_for(bare, bare, std::nullopt)), "not found in ./.venv/bin or PATH");
}

}  // namespace
}  // namespace runner
