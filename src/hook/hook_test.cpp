/*
 * Checks the text of generated hook scripts, how replace_block splices a new block into an
 * existing hook, how interpolate_config_path expands `~`, `~user` and `%(prefix)/`, and how
 * hook_command chooses the command a hook runs. HookCommand builds a real tree of directories,
 * executables and a symbolic link in a temporary directory. InterpolateConfigPath sets HOME and
 * then unsets it for the whole process, so anything after it in the same process sees no HOME.
 */
#include "hook/hook_script.hpp"
#include "hook/install.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hook {
namespace {

namespace fs = std::filesystem;

TEST(HookBlock, RunsTheCommandWithItsFlagsAndPassesOnTheStatus) {
    EXPECT_EQ(hook_block("./bin/x", {"--concurrent", "2"}),
              "# frondelle begin\n./bin/x --concurrent 2 \"$@\" || exit $?\n# frondelle end\n");
    // The path with a space and the flag with an apostrophe are single-quoted; the apostrophe
    // becomes '\'' (close the quote, escape it, reopen it).
    EXPECT_EQ(new_hook(hook_block("/opt/my tools/frondelle", {"--diff", "it's"})),
              "#!/bin/sh\n# frondelle begin\n'/opt/my tools/frondelle' --diff 'it'\\''s' \"$@\" || exit $?\n"
              "# frondelle end\n");
}

TEST(ReplaceBlock, ReplacesOnlyTheFirstMarkedBlock) {
    const std::string block = hook_block("frondelle", {"-q"});
    const std::string new_line = "frondelle -q \"$@\" || exit $?\n";
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;
    };
    // In "markers inside lines", "x " before the begin marker and " tail" after the end marker
    // survive, while " y", "old" and "z" between them are replaced.
    const Case cases[] = {
        {"surrounded by other commands",
         "#!/bin/sh\necho before\n# frondelle begin\nold -v \"$@\" || exit $?\n# frondelle end\necho after\n",
         "#!/bin/sh\necho before\n# frondelle begin\n" + new_line + "# frondelle end\necho after\n"},
        {"no line feed after the end marker", "# frondelle begin\nold\n# frondelle end",
         "# frondelle begin\n" + new_line + "# frondelle end\n"},
        {"markers inside lines", "x # frondelle begin y\nold\nz # frondelle end tail\n",
         "x # frondelle begin\n" + new_line + "# frondelle end tail\n"},
        {"two blocks", "# frondelle begin\na\n# frondelle end\n# frondelle begin\nb\n# frondelle end\n",
         "# frondelle begin\n" + new_line + "# frondelle end\n# frondelle begin\nb\n# frondelle end\n"},
        {"end before begin", "# frondelle end\n# frondelle begin\nold\n", std::nullopt},
        {"no end marker", "#!/bin/sh\n# frondelle begin\nold\n", std::nullopt},
        {"no markers", "#!/bin/sh\nmake lint\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // SCOPED_TRACE names the case in any failure, since all cases share one EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace_block(c.content, block), c.expected);
    }
    // Replacing a block with itself changes nothing, so a second install has nothing to write.
    const std::string hook = new_hook(block);
    EXPECT_EQ(replace_block(hook, block), hook);
}

TEST(InterpolateConfigPath, ExpandsHomeAndPrefixLikeGit) {
    ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
    EXPECT_EQ(interpolate_config_path("~/hooks").value(), "/home/someone/hooks");
    EXPECT_EQ(interpolate_config_path("~").value(), "/home/someone");
    EXPECT_EQ(interpolate_config_path("rel/hooks").value(), "rel/hooks");
    EXPECT_EQ(interpolate_config_path("/abs/~/x").value(), "/abs/~/x");
    // Depends on the system's password database giving root the home directory /root.
    EXPECT_EQ(interpolate_config_path("~root/hooks").value(), "/root/hooks");
    // The prefix comes from whichever `git` is first on PATH (or /usr when none is), so only its
    // shape is checked.
    EXPECT_TRUE(interpolate_config_path("%(prefix)/share/hooks").value().ends_with("/share/hooks"));
    EXPECT_FALSE(interpolate_config_path("%(prefix)/share/hooks").value().starts_with("%"));

    const auto unknown = interpolate_config_path("~no-such-user-here/hooks");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().to_string().find("no-such-user-here"), std::string::npos);
    // With HOME unset, `~/` has no expansion and must fail rather than yield a path.
    ASSERT_EQ(::unsetenv("HOME"), 0);
    EXPECT_FALSE(interpolate_config_path("~/hooks").has_value());
}

TEST(HookCommand, PrefersARelativePathInsideTheWorkTreeThenTheSearchPath) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "repo";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(root / "tools");
    fs::create_directories(bin);
    // Both copies are executable so that the search path lookup's stat and access checks accept
    // them.
    for (const fs::path& file : {root / "tools" / "frondelle", bin / "frondelle"}) {
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, fs::perms(0755));
    }
    // Reached through a symbolic link: only the canonical paths show it is inside.
    fs::create_directory_symlink(root, dir.path() / "link");

    EXPECT_EQ(hook_command(root / "tools" / "frondelle", root, ""), "./tools/frondelle");
    // The link's path is lexically outside the root; only fs::canonical resolves it to a path
    // inside.
    EXPECT_EQ(hook_command(dir.path() / "link" / "tools" / "frondelle", root, ""), "./tools/frondelle");
    // The search path's empty entry and missing directory are skipped before bin is reached.
    EXPECT_EQ(hook_command(dir.path() / "elsewhere" / "frondelle", root, "/nonexistent::" + bin.string()),
              (bin / "frondelle").string());
    // With no frondelle found on the search path, the executable's own path is returned as given,
    // though it does not exist.
    EXPECT_EQ(hook_command(dir.path() / "elsewhere" / "frondelle", root, "/nonexistent"),
              (dir.path() / "elsewhere" / "frondelle").string());
    // A sibling whose name merely starts with the root's name is outside.
    EXPECT_EQ(hook_command(dir.path() / "repo-other" / "frondelle", root, ""),
              (dir.path() / "repo-other" / "frondelle").string());
}

}  // namespace
}  // namespace hook
