/*
 * Checks outline_plan end to end in a temporary directory. An executable script under
 * node_modules/.bin is found for a command without file names, while commands absent from the
 * search path are reported as not found. A pattern sharing files is shown waiting for the earlier
 * one, and a tight argument limit forces two chunks. A slash-containing program that does not
 * exist is flagged, and unmatched patterns appear both inside a matched configuration and as a
 * configuration of their own.
 */
#include "runner/plan_outline.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace runner {
namespace {

namespace fs = std::filesystem;

// The program is the text up to the first space, and the rest becomes one argument. "lint-it
// --fix" gives program lint-it with args {"--fix"}, while "./check.sh" has no arguments.
config::TaskCommand command(std::string text, bool pass_filenames = true) {
    config::TaskCommand result;
    result.text = text;
    result.program = text.substr(0, text.find(' '));
    if (text.find(' ') != std::string::npos) {
        result.args = {text.substr(text.find(' ') + 1)};
    }
    result.pass_filenames = pass_filenames;
    return result;
}

std::string render(const std::vector<OutlineEntry>& entries) {
    std::string out;
    for (const OutlineEntry& entry : entries) {
        // Renders two spaces per depth level, with the detail after " | " only when it is
        // non-empty, so expected outlines read as plain text.
        out += std::string(2 * entry.depth, ' ') + entry.text + (entry.detail.empty() ? "" : " | " + entry.detail) + "\n";
    }
    return out;
}

TEST(OutlinePlan, ShowsFilesOrderChunksProgramsAndUnmatchedPatterns) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    // The fmt script must exist and be executable for the lookup in ./node_modules/.bin to find
    // it.
    fs::create_directories(root / "node_modules/.bin");
    std::ofstream(root / "node_modules/.bin/fmt") << "#!/bin/sh\n";
    ::chmod((root / "node_modules/.bin/fmt").c_str(), 0755);

    const std::vector<fs::path> js = {root / "a.js", root / "lib/b.js"};
    const std::vector<fs::path> code = {root / "a.js", root / "c.ts", root / "lib/b.js"};
    // The docs task runs in root/docs, where check.sh is never created, so its slash-containing
    // program is reported as not an executable file.
    const config::TaskPlan plan = {
        {".frondelle.yml",
         {
             {"*.js", {command("lint-it --fix")}, js, root},
             {"*.{js,ts}", {command("lint-it --fix"), command("fmt --check", false)}, code, root},
         }},
        {"docs/.frondelle.yml", {{"*.md", {command("./check.sh")}, {root / "docs/x.md"}, root / "docs"}}},
    };
    const std::vector<config::UnmatchedPatterns> unmatched = {
        {".frondelle.yml", {"*.jss"}},
        {"web/.frondelle.yml", {"*.css", "*.html"}},
    };
    OutlineOptions options;
    // Room for the command and two of these paths, so the three files of the second pattern need
    // two chunks (the kernel counts each argument with 9 bytes more).
    options.max_arg_length = 2 * (root / "lib/b.js").native().size() + 44;
    // A PATH that cannot exist keeps lint-it unresolved on any machine.
    options.path = "/nonexistent";
    // web/.frondelle.yml has no tasks, yet it is still listed; it comes last because the
    // configurations are ordered by path.
    EXPECT_EQ(render(outline_plan(plan, unmatched, root, options)),
              ".frondelle.yml\n"
              "  *.js | 2 files\n"
              "    lint-it --fix | not found in ./node_modules/.bin or PATH\n"
              "      a.js\n"
              "      lib/b.js\n"
              "  *.{js,ts} | 3 files, after *.js\n"
              "    lint-it --fix | not found in ./node_modules/.bin or PATH; 2 chunks\n"
              "      chunk 1/2 | 2 files\n"
              "        a.js\n"
              "        c.ts\n"
              "      chunk 2/2 | 1 file\n"
              "        lib/b.js\n"
              "    fmt --check | node_modules/.bin/fmt; once without file names\n"
              "  *.jss | matches nothing\n"
              "docs/.frondelle.yml\n"
              "  *.md | 1 file\n"
              "    ./check.sh | not an executable file\n"
              "      docs/x.md\n"
              "web/.frondelle.yml\n"
              "  *.css | matches nothing\n"
              "  *.html | matches nothing\n");
}

}  // namespace
}  // namespace runner
