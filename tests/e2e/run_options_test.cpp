#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using test_support::ProcessResult;
using test_support::TempRepo;

ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args = {},
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), FRONDELLE_BINARY);
    return repo.run(args, {}, env);
}

// Status, index and stash list: what a run that changes nothing leaves exactly as it was.
std::string repo_state(const TempRepo& repo) {
    return repo.git({"status", "--porcelain=v2", "--untracked-files=all"}) + "--\n" +
           repo.git({"ls-files", "--stage"}) + "--\n" + repo.git({"stash", "list"});
}

// A tool that records each run in ../ran (outside the working tree) and changes nothing.
void write_marking_tool(const TempRepo& repo) {
    repo.write("tools/fmt", "#!/bin/sh\necho \"$*\" >> ../ran\n", true);
}

// --dry-run selects and matches as a run does, then lists every configuration, pattern and
// command with its files and chunks, and the patterns that match nothing, on standard output;
// nothing is stashed and nothing runs.
TEST(DryRun, ListsFilesChunksAndUnmatchedPatternsAndRunsNothing) {
    TempRepo repo;
    write_marking_tool(repo);
    repo.write(".frondelle.yml",
               "'*.js': ./tools/fmt --write\n"
               "'src/[ab].js': no-such-linter\n"
               "'*.md': [./tools/fmt, false]\n"
               "'*.jss': ./tools/fmt\n");
    repo.write("docs/.frondelle.yml", "'*.rst': ./tools/fmt\n");
    repo.commit_files({{"docs/a.txt", "a\n"}});
    for (const char* file : {"src/a.js", "src/b.js", "src/c.js", "README.md", "docs/b.txt"}) {
        repo.write(file, "x\n");
    }
    repo.git({"add", "-A"});
    repo.write("src/a.js", "unstaged\n");
    const std::string before = repo_state(repo);

    // Room for the program ("<root>/./tools/fmt"), "--write" and two of the paths, all the same
    // length: the first command runs in two chunks (each argument counts 9 bytes more).
    const std::size_t root = repo.root().string().size();
    const std::size_t limit = (root + 12 + 9) + (7 + 9) + 2 * (root + 9 + 9);
    const auto result = frondelle(repo, {"--dry-run", "--max-arg-length", std::to_string(limit)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              ".frondelle.yml\n"
              "  *.js — 3 files\n"
              "    ./tools/fmt --write — tools/fmt; 2 chunks\n"
              "      chunk 1/2 — 2 files\n"
              "        src/a.js\n"
              "        src/b.js\n"
              "      chunk 2/2 — 1 file\n"
              "        src/c.js\n"
              "  src/[ab].js — 2 files, after *.js\n"
              "    no-such-linter — not found in ./node_modules/.bin, ./vendor/bin, ./.venv/bin, or PATH\n"
              "      src/a.js\n"
              "      src/b.js\n"
              "  *.md — 1 file\n"
              "    ./tools/fmt — tools/fmt; once without file names\n"
              "  *.jss — matches nothing\n"
              "docs/.frondelle.yml\n"
              "  *.rst — matches nothing\n");
    EXPECT_EQ(result.err, "[COMPLETED] Dry run: nothing was stashed, run or staged\n");
    EXPECT_FALSE(repo.exists("../ran"));
    EXPECT_EQ(repo_state(repo), before);

    const auto broken = [&] {
        repo.write("docs/.frondelle.yml", "'*.rst':\n");
        return frondelle(repo, {"--dry-run"});
    }();
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
}

// In a repository of several projects one configuration at the top runs its commands there, so
// a project's own tool directory is not searched and another program of the same name runs. A dry
// run always says so, a verbose run in the command's output, a normal run not at all.
TEST(DryRun, NamesTheProgramThatRunsInPlaceOfAProjectsOwn) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.js': lint\n");
    repo.write("vendor/bin/lint", "#!/bin/sh\n", true);
    repo.write("packages/a/node_modules/.bin/lint", "#!/bin/sh\n", true);
    repo.write("packages/b/node_modules/.bin/other", "#!/bin/sh\n", true);
    for (const char* file : {"top.js", "packages/a/x.js", "packages/a/src/y.js", "packages/b/z.js"}) {
        repo.write(file, "x\n");
        repo.git({"add", file});
    }
    repo.git({"add", ".frondelle.yml"});
    const std::string said = "vendor/bin/lint, not packages/a/node_modules/.bin/lint (nearest to 2 files), not from "
                             "packages/b/node_modules/.bin (nearest to 1 file)";

    const auto dry = frondelle(repo, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\n    lint — " + said + "\n"), std::string::npos) << dry.out;

    const auto verbose = frondelle(repo, {"--verbose"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("\nran " + said + "\n"), std::string::npos) << verbose.err;

    const auto normal = frondelle(repo);
    EXPECT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(normal.err.find("vendor/bin/lint"), std::string::npos) << normal.err;

    // Where the program found is in the files' nearest tool directory, there is nothing to say.
    repo.write("packages/a/.frondelle.yml", "'*.js': lint\n");
    repo.git({"add", "packages/a/.frondelle.yml"});
    const auto local = frondelle(repo, {"--dry-run"});
    EXPECT_NE(local.out.find("lint — packages/a/node_modules/.bin/lint\n"), std::string::npos) << local.out;
}

// A dry run reads the configuration as a run does: the patterns FRONDELLE_SKIP names are left out
// of the outline (and of what the others wait for), and said to be skipped.
TEST(DryRun, LeavesOutThePatternsARunWouldSkip) {
    TempRepo repo;
    write_marking_tool(repo);
    repo.write(".frondelle.yml", "'*.js': ./tools/fmt\n'*.{js,md}': ./tools/fmt --all\n");
    repo.write("a.js", "x\n");
    repo.write("b.md", "x\n");
    repo.git({"add", "-A"});
    const auto result = frondelle(repo, {"--dry-run"}, {{"FRONDELLE_SKIP", "*.js"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              ".frondelle.yml\n"
              "  *.{js,md} — 2 files\n"
              "    ./tools/fmt --all — tools/fmt\n"
              "      a.js\n"
              "      b.md\n");
    EXPECT_EQ(result.err,
              "[WARN] Skipped .frondelle.yml > *.js (FRONDELLE_SKIP)\n"
              "[COMPLETED] Dry run: nothing was stashed, run or staged\n");
    EXPECT_FALSE(repo.exists("../ran"));
}

// File names are quoted as git quotes them: none can write an escape sequence, a carriage return
// or a backspace to the terminal, nor pass for a second entry with a line feed. With
// core.quotePath=false other characters stay as they are, C1 controls excepted.
TEST(DryRun, QuotesNamesThatAreNotPlain) {
    struct Case {
        const char* quote_path;
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"true", "forged\n  *.md \xe2\x80\x94 1 file.txt", "\"forged\\n  *.md \\342\\200\\224 1 file.txt\""},
        {"true", "clip\x1b]52;c;aGVsbG8=\a.txt", "\"clip\\033]52;c;aGVsbG8=\\a.txt\""},
        {"true", "title\x1b]0;pwned\x1b\\.txt", "\"title\\033]0;pwned\\033\\\\.txt\""},
        {"true", "clear\x1b[2J\r\b.txt", "\"clear\\033[2J\\r\\b.txt\""},
        {"true", "c1\xc2\x9b" "2J.txt", "\"c1\\302\\2332J.txt\""},
        {"true", "caf\xc3\xa9.txt", "\"caf\\303\\251.txt\""},
        {"false", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"false", "c1\xc2\x9b" "2J.txt", "\"c1\\302\\2332J.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TempRepo repo;
        repo.git({"config", "core.quotePath", c.quote_path});
        write_marking_tool(repo);
        repo.write(".frondelle.yml", "'*.txt': ./tools/fmt\n");
        repo.write(c.name, "x\n");
        repo.git({"add", "-A"});
        const auto result = frondelle(repo, {"--dry-run"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string(".frondelle.yml\n  *.txt \xe2\x80\x94 1 file\n"
                                          "    ./tools/fmt \xe2\x80\x94 tools/fmt\n      ") +
                                  c.shown + "\n");
    }
}

// Where a run names a file in its report, the name is quoted the same way.
TEST(Messages, NamesInTheReportAreQuoted) {
    TempRepo repo;
    const std::string name = "x\x1b[2J\n.txt";
    repo.write(".frondelle.yml", "'*.txt': sh -c 'sed -i 1s/.*/FIXED/ \"$@\"' sh\n");
    repo.write(name, "first\n2\n3\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    repo.write(name, "first\n2\nstaged\n");
    repo.git({"add", "-A"});
    repo.write(name, "first, mine\n2\nstaged\n");
    const auto result = frondelle(repo);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("\"x\\033[2J\\n.txt\": conflicts with unstaged edits\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
}

// The outline is what a dry run was asked for: one that could not be written (a full disk) is a
// failure, not a silent success with an empty or cut file.
TEST(DryRun, AnOutlineThatCannotBeWrittenFails) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': cat\n");
    repo.commit_files({{"a.txt", "a\n"}}, "initial");
    const auto result = repo.run({"sh", "-c", "exec \"$0\" --dry-run --all > /dev/full", FRONDELLE_BINARY});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: failed to write the outline: No space left on device"), std::string::npos)
        << result.err;
}

// With --verbose a pattern that matches nothing is named, so a typo such as *.jss shows.
TEST(DryRun, VerboseRunsNameThePatternsThatMatchedNothing) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.jss': 'false'\n'*.js': 'true'\n");
    repo.write("a.js", "x\n");
    repo.git({"add", "-A"});
    const auto result = frondelle(repo, {"--verbose"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with("[WARN] .frondelle.yml > *.jss matches none of the staged files\n"))
        << result.err;
    const auto normal = frondelle(repo);
    EXPECT_EQ(normal.err.find("*.jss"), std::string::npos) << normal.err;
}

// FRONDELLE=0 skips the whole run with one notice; FRONDELLE_SKIP names patterns to leave out,
// each shown as skipped, and the others run.
TEST(Skipping, EnvironmentSkipsTheRunOrNamedPatterns) {
    TempRepo repo;
    write_marking_tool(repo);
    repo.write(".frondelle.yml", "'*.{js,ts}': ./tools/fmt js\n'*.md': ./tools/fmt md\n'*.txt': ./tools/fmt txt\n");
    repo.write("a.js", "x\n");
    repo.write("b.md", "x\n");
    repo.write("c.txt", "x\n");
    repo.git({"add", "-A"});
    const std::string before = repo_state(repo);

    for (const std::string value : {"0", "false", "False"}) {
        const auto off = frondelle(repo, {}, {{"FRONDELLE", value}});
        EXPECT_EQ(off.status, 0) << value;
        EXPECT_EQ(off.err, "[WARN] Skipped every task (FRONDELLE=" + value + ")\n");
        EXPECT_FALSE(repo.exists("../ran")) << value;
        EXPECT_EQ(repo_state(repo), before);
    }

    const auto some = frondelle(repo, {}, {{"FRONDELLE_SKIP", " *.{js,ts} ,*.txt"}});
    EXPECT_EQ(some.status, 0) << some.err;
    // Up to the table that ends a log, whose times are padded.
    const std::string transcript = some.err.substr(0, some.err.find("\nPattern "));
    EXPECT_EQ(std::regex_replace(transcript, std::regex("[0-9]+(\\.[0-9])?m?s\\b"), "<time>"),
              "[WARN] Skipped .frondelle.yml > *.{js,ts} (FRONDELLE_SKIP)\n"
              "[WARN] Skipped .frondelle.yml > *.txt (FRONDELLE_SKIP)\n"
              "[STARTED] Running tasks for staged files\n"
              "[STARTED] .frondelle.yml\n"
              "[STARTED] .frondelle.yml > *.md — 1 file\n"
              "[STARTED] .frondelle.yml > *.md > ./tools/fmt md\n"
              "[COMPLETED] .frondelle.yml > *.md > ./tools/fmt md — <time>\n"
              "[COMPLETED] .frondelle.yml > *.md — 1 file\n"
              "[COMPLETED] .frondelle.yml\n"
              "[COMPLETED] Running tasks for staged files\n"
              "[STARTED] Staging fixes\n"
              "[COMPLETED] Staging fixes\n"
              "[COMPLETED] 1 file checked, none changed, in <time>\n");
    EXPECT_EQ(repo.read("../ran"), "md " + (repo.root() / "b.md").string() + "\n");
}

// When the commands undo every staged change, the commit would be empty: the run fails and puts
// everything back, unless --allow-empty.
TEST(EmptyCommit, UndoingEveryStagedChangeFailsUnlessAllowed) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': ./tools/strip\n");
    repo.write("tools/strip", "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.commit_files({{"a.txt", "clean\n"}});
    repo.write("a.txt", "clean   \n");
    repo.git({"add", "a.txt"});
    const std::string before = repo_state(repo);

    const auto refused = frondelle(repo);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("[FAILED] Error: the commands undid every staged change, so the commit would be "
                               "empty; the changes are back as they were (--allow-empty allows an empty result)\n"),
              std::string::npos)
        << refused.err;
    // What the commands wrote is their own output: undone by the revert, not kept.
    EXPECT_EQ(refused.err.find("Saved changes"), std::string::npos) << refused.err;
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "clean   \n");

    const auto allowed = frondelle(repo, {"--allow-empty"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(repo.read("a.txt"), "clean\n");
}

}  // namespace
