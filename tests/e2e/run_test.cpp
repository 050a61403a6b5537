#include "support/process.hpp"
#include "support/temp_repo.hpp"
#include "support/terminal.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempRepo;

ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args = {},
                        const fs::path& cwd = {}) {
    args.insert(args.begin(), FRONDELLE_BINARY);
    return repo.run(args, cwd);
}

// `text` with every duration ("12ms", "1.2s", "2m 05s") written as "<time>", so that whole
// transcripts can be compared.
std::string mask_durations(const std::string& text) {
    static const std::regex duration(R"(\b[0-9]+(\.[0-9])?(ms|s)\b|\b[0-9]+m [0-9]{2}s\b)");
    return std::regex_replace(text, duration, "<time>");
}

// `text` with the times in the table that ends a log written as "<time>", each in the width its
// column gave it, so that the table's alignment is compared too; the rest as mask_durations does.
std::string mask_log(const std::string& text) {
    static const std::regex padded_duration(R"(( {2,})([0-9]+(\.[0-9])?(ms|s)|[0-9]+m [0-9]{2}s)(?= ))");
    std::string out;
    auto begin = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), padded_duration), end; it != end; ++it) {
        const std::smatch& match = *it;
        out.append(begin, match[0].first);
        const std::size_t width = static_cast<std::size_t>(match.length(0));
        out.append(width > 6 ? width - 6 : 1, ' ');
        out += "<time>";
        begin = match[0].second;
    }
    out.append(begin, text.cend());
    out = std::regex_replace(out, std::regex("stash [0-9a-f]{7,}"), "stash <id>");
    return mask_durations(out);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The complete observable state a run must leave alone or put back: status, the index, every
// stash entry.
std::string repo_state(const TempRepo& repo) {
    return repo.git({"status", "--porcelain=v2", "--untracked-files=all"}) + "--\n" +
           repo.git({"ls-files", "--stage"}) + "--\n" + repo.git({"stash", "list"});
}

// A repository with a committed file, a configuration running `command` on *.txt, and a
// partially staged a.txt: a new first line with trailing blanks staged, a new last line not staged.
void make_partially_staged(const TempRepo& repo, const std::string& command) {
    repo.write(".frondelle.yml", "'*.txt': " + command + "\n");
    repo.write("tools/strip", "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.write("tools/fail", "#!/bin/sh\necho \"lint error in $1\" >&2\nexit 3\n", true);
    repo.commit_files({{"a.txt", "zero\n2\n3\n4\n5\n"}}, "initial");
    repo.write("a.txt", "one  \n2\n3\n4\n5\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "one  \n2\n3\n4\n5\nsix\n");
}

TEST(Run, FormatterFixIsStagedAndUnstagedEditSurvives) {
    TempRepo repo;
    make_partially_staged(repo, "./tools/strip");
    auto result = frondelle(repo);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "one\n2\n3\n4\n5\n");
    EXPECT_EQ(repo.read("a.txt"), "one\n2\n3\n4\n5\nsix\n");
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_TRUE(contains(result.err, "[COMPLETED] Running tasks for staged files")) << result.err;
    EXPECT_TRUE(contains(mask_durations(result.err), "[COMPLETED] 1 file checked, 1 changed and staged, in <time>\n\nPattern"))
        << result.err;
}

// With --verbose the fix is shown as the diff of what the commands changed in the staged content.
TEST(Run, VerboseShowsTheFixAsADiff) {
    TempRepo repo;
    make_partially_staged(repo, "./tools/strip");
    auto result = frondelle(repo, {"--verbose"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "[COMPLETED] The commands' changes to the staged content — 1 file\n"
                                     "diff --git a/a.txt b/a.txt\n"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "--- a/a.txt\n+++ b/a.txt\n@@ -1,4 +1,4 @@\n-one  \n+one\n 2\n")) << result.err;
    const auto normal = frondelle(repo);
    EXPECT_FALSE(contains(normal.err, "diff --git")) << normal.err;
}

TEST(Run, FailingCommandLeavesEverythingAsBefore) {
    TempRepo repo;
    make_partially_staged(repo, "./tools/fail");
    repo.write("untracked.txt", "keep me\n");
    const std::string before = repo_state(repo);
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(contains(result.err, "Error: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "lint error in")) << result.err;
    EXPECT_TRUE(contains(result.err, "[FAILED] Running tasks for staged files")) << result.err;
    EXPECT_TRUE(contains(result.err, "[COMPLETED] Reverting to stashed state\n"
                                     "[FAILED] 1 command failed: the commit is aborted and the files are as they "
                                     "were\n"))
        << result.err;
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
    EXPECT_EQ(repo.read("untracked.txt"), "keep me\n");
}

// Output of many MiB (more than a run keeps in memory) is shown whole and in order, as a failure's
// output and with --verbose, and nothing of where it waited is left in the git directory, with
// the run's lock (staged files) or without (--all).
TEST(Run, LongOutputIsShownWholeAndLeavesNothingBehind) {
    TempRepo repo;
    repo.write("tools/loud", "#!/bin/sh\nseq 1 900000\nprintf end\nexit \"$1\"\n", true);
    repo.write(".frondelle.yml", "'*.txt': ./tools/loud 3\n'*.md': ./tools/loud 0\n");
    repo.commit_files({{"a.txt", "a\n"}, {"b.md", "b\n"}}, "initial");
    repo.write("a.txt", "changed\n");
    repo.git({"add", "a.txt"});
    const auto git_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(repo.root() / ".git")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("output") || entry.path().parent_path().filename() == "tmp") {
                names.push_back(entry.path().string());
            }
        }
        return names;
    };
    std::string numbers;
    for (int n = 1; n <= 900000; ++n) {
        numbers += std::to_string(n);
        numbers += '\n';
    }

    // What follows the line that starts with `title`, as long as `expected`.
    const auto below = [](const std::string& err, const std::string& title, const std::string& expected) {
        const std::size_t line = err.find(title);
        const std::size_t start = line == std::string::npos ? line : err.find('\n', line);
        return start == std::string::npos ? std::string("no line ") + title : err.substr(start + 1, expected.size());
    };

    auto failed = frondelle(repo);
    EXPECT_EQ(failed.status, 1);
    const std::string failure = numbers + "endexit code: 3\n\n";
    EXPECT_TRUE(below(failed.err, "[FAILED] .frondelle.yml > *.txt > ./tools/loud 3 — ", failure) == failure);
    EXPECT_EQ(git_files(), std::vector<std::string>{});

    auto verbose = frondelle(repo, {"--all", "--verbose", "--continue-on-error"});
    EXPECT_EQ(verbose.status, 1);
    const std::string success = numbers + "end\n\n";
    EXPECT_TRUE(below(verbose.err, "[COMPLETED] .frondelle.yml > *.md > ./tools/loud 0 — ", success) == success);
    EXPECT_TRUE(below(verbose.err, "[FAILED] .frondelle.yml > *.txt > ./tools/loud 3 — ", failure) == failure);
    EXPECT_EQ(git_files(), std::vector<std::string>{});
}

// A command that puts a link to elsewhere where the directory of a staged file was: what is
// beyond the link is not staged, whichever directories the files before it were in.
TEST(Run, NothingIsStagedFromBeyondALinkACommandMade) {
    TempRepo repo;
    repo.write(".frondelle.yml",
               "'d/*.txt': sh -c 'mkdir ../elsewhere && echo outside > ../elsewhere/a.txt && rm -r d && ln -s "
               "../elsewhere d'\n");
    repo.commit_files({{"c/x.txt", "x\n"}, {"d/a.txt", "a\n"}});
    repo.write("c/x.txt", "x1\n");
    repo.write("d/a.txt", "a1\n");
    repo.git({"add", "c/x.txt", "d/a.txt"});
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "refusing to stage d/a.txt, which is beyond a symbolic link")) << result.err;
    EXPECT_EQ(repo.git({"show", ":d/a.txt"}), "a1\n");
}

TEST(Run, PlainTranscriptOfASuccessfulRun) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    repo.write("a.txt", "a\n");
    repo.git({"add", "-A"});
    auto result = frondelle(repo);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mask_log(result.err),
              "[STARTED] Running tasks for staged files\n"
              "[STARTED] .frondelle.yml\n"
              "[STARTED] .frondelle.yml > *.txt — 1 file\n"
              "[STARTED] .frondelle.yml > *.txt > true\n"
              "[COMPLETED] .frondelle.yml > *.txt > true — <time>\n"
              "[COMPLETED] .frondelle.yml > *.txt — 1 file\n"
              "[COMPLETED] .frondelle.yml\n"
              "[COMPLETED] Running tasks for staged files\n"
              "[STARTED] Staging fixes\n"
              "[COMPLETED] Staging fixes\n"
              "[COMPLETED] 1 file checked, none changed, in <time>\n"
              "\n"
              "Pattern                 Files  Changed    Time  Result\n"
              ".frondelle.yml > *.txt      1        0  <time>  COMPLETED\n");
}

// A log of a run with two patterns, one of them run in two chunks, which changes three files: one
// fix merges into the file's unstaged edit, one conflicts with it, one file was staged whole.
// The changed files are named, the conflicting one with what to do about it, and a table of the
// patterns ends the log.
TEST(Run, PlainTranscriptOfAChunkedRunWithChangedAndConflictedFiles) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': ./tools/strip\n'*.md': 'true'\n");
    repo.write("tools/strip",
               "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; "
               "rm -f \"$t\"; done\n",
               true);
    repo.commit_files({{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "1\n2\n3\n4\n5\n"}}, "initial");
    repo.write("a.txt", "one  \ntwo\nthree\nfour\n");
    repo.write("b.txt", "1  \n2\n3\n4\n5\n6\n");
    repo.write("c.txt", "c  \n");
    repo.write("d.txt", "d\n");
    repo.write("r.md", "r\n");
    repo.git({"add", "-A"});
    repo.write("a.txt", "one  \ntwo mine  \nthree\nfour\n");
    repo.write("b.txt", "1  \n2\n3\n4\n5\n6\nseven\n");
    // Room for the program ("<root>/./tools/strip") and two of the paths ("<root>/a.txt"), each
    // argument counting 9 bytes more: the four text files run in two chunks.
    const std::size_t root = repo.root().string().size();
    const std::size_t limit = (root + 14 + 9) + 2 * (root + 6 + 9);
    auto result = frondelle(repo, {"--concurrent", "false", "--max-arg-length", std::to_string(limit)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mask_log(result.err),
              "[STARTED] Backing up working tree\n"
              "[COMPLETED] Backed up working tree in stash <id>\n"
              "[STARTED] Running tasks for staged files\n"
              "[STARTED] .frondelle.yml\n"
              "[STARTED] .frondelle.yml > *.txt — 4 files\n"
              "[STARTED] .frondelle.yml > *.txt > ./tools/strip\n"
              "[STARTED] .frondelle.yml > *.txt > ./tools/strip > chunk 1/2 — 2 files\n"
              "[COMPLETED] .frondelle.yml > *.txt > ./tools/strip > chunk 1/2 — 2 files\n"
              "[STARTED] .frondelle.yml > *.txt > ./tools/strip > chunk 2/2 — 2 files\n"
              "[COMPLETED] .frondelle.yml > *.txt > ./tools/strip > chunk 2/2 — 2 files\n"
              "[COMPLETED] .frondelle.yml > *.txt > ./tools/strip — <time>\n"
              "[COMPLETED] .frondelle.yml > *.txt — 4 files\n"
              "[STARTED] .frondelle.yml > *.md — 1 file\n"
              "[STARTED] .frondelle.yml > *.md > true\n"
              "[COMPLETED] .frondelle.yml > *.md > true — <time>\n"
              "[COMPLETED] .frondelle.yml > *.md — 1 file\n"
              "[COMPLETED] .frondelle.yml\n"
              "[COMPLETED] Running tasks for staged files\n"
              "[STARTED] Merging fixes into your unstaged edits\n"
              "[WARN] Changes staged but not applied to the working tree — 1 file\n"
              "a.txt: conflicts with unstaged edits\n"
              "The fix is staged; your unstaged edits were kept as they were, without it.\n"
              "Staging this file as it is would undo the fix. To fix your edits too, run\n"
              "at the top of the working tree:\n"
              "  frondelle --files a.txt\n"
              "\n"
              "[COMPLETED] Merging fixes into your unstaged edits\n"
              "[COMPLETED] Staged the commands' changes to a.txt, b.txt, c.txt\n"
              "[COMPLETED] 5 files checked, 3 changed and staged, in <time>\n"
              "\n"
              "Pattern                 Files  Changed    Time  Result\n"
              ".frondelle.yml > *.txt      4        3  <time>  COMPLETED\n"
              ".frondelle.yml > *.md       1        0  <time>  COMPLETED\n");
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(repo.read("a.txt"), "one  \ntwo mine  \nthree\nfour\n");
    EXPECT_EQ(repo.read("b.txt"), "1\n2\n3\n4\n5\n6\nseven\n");
    // What the log says to do brings the fix into the edits.
    ASSERT_EQ(frondelle(repo, {"--files", "a.txt"}).status, 0);
    EXPECT_EQ(repo.read("a.txt"), "one\ntwo mine\nthree\nfour\n");
}

// A program found nowhere is named with the places it was looked for, instead of a missing-file
// error from starting it.
TEST(Run, AMissingToolIsNamedWithWhereItWasLookedFor) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.js': no-such-linter --fix\n");
    repo.write("node_modules/.bin/other", "#!/bin/sh\n", true);
    repo.write("a.js", "x\n");
    repo.git({"add", "a.js", ".frondelle.yml"});
    auto result = frondelle(repo, {"--all"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mask_log(result.err),
              "[STARTED] Running tasks for working tree files\n"
              "[STARTED] .frondelle.yml\n"
              "[STARTED] .frondelle.yml > *.js — 1 file\n"
              "[STARTED] .frondelle.yml > *.js > no-such-linter --fix\n"
              "[FAILED] .frondelle.yml > *.js > no-such-linter --fix — <time>\n"
              "failed to run no-such-linter: not found in ./node_modules/.bin or PATH\n"
              "\n"
              "[FAILED] .frondelle.yml > *.js — 1 file\n"
              "[FAILED] .frondelle.yml\n"
              "[FAILED] Running tasks for working tree files\n"
              "[FAILED] 1 command failed\n"
              "\n"
              "Pattern                Files  Changed    Time  Result\n"
              ".frondelle.yml > *.js      1        -  <time>  FAILED\n");
}

TEST(Run, EveryModeNamesItsFilesAndStashesNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* adjective;
    };
    const Case cases[] = {
        {{}, "staged"},
        {{"--diff", "HEAD~1"}, "changed"},
        {{"--unstaged"}, "unstaged"},
        {{"--files", "b.txt"}, "given"},
        {{"--all"}, "working tree"},
    };
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.nothing': 'false'\n");
    repo.commit_files({{"a.txt", "a\n"}}, "first");
    repo.commit_files({{"a.txt", "a2\n"}, {"b.txt", "b\n"}}, "second");
    repo.write("a.txt", "a3\n");
    repo.git({"add", "a.txt"});
    repo.write("b.txt", "b2\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adjective);
        const std::string before = repo_state(repo);
        auto result = frondelle(repo, c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, std::string("[WARN] Could not find any ") + c.adjective +
                                  " files matching configured tasks\n");
        EXPECT_EQ(repo_state(repo), before);
    }
}

TEST(Run, NothingStagedIsAWarningAndTheConfigurationIsNotRead) {
    TempRepo repo;
    repo.write(".frondelle.yml", "[not: a mapping\n");
    repo.commit_files({{"a.txt", "a\n"}});
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "[WARN] Could not find any staged files\n");
}

TEST(Run, ErrorsArePrintedOnceEvenWhenQuiet) {
    test_support::TempDir outside;
    TempRepo repo;
    auto none = repo.run({FRONDELLE_BINARY, "-q"}, outside.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "Error: could not find repository")) << none.err;

    TempRepo bare("--bare");
    auto result = bare.run({FRONDELLE_BINARY});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "Error: bare repository")) << result.err;
}

TEST(Run, CtrlCCancelsRevertsAndLeavesNoProcess) {
    TempRepo repo;
    make_partially_staged(repo, 
        "sh -c 'echo $$ > ../pid; for f; do sed s/one/ONE/ \"$f\" > ../edit && cat ../edit > \"$f\"; done; touch ../started; exec sleep 60' sh");
    const std::string before = repo_state(repo);
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    test_support::BackgroundProcess process({FRONDELLE_BINARY}, options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
    process.signal(SIGINT);
    auto result = process.wait();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "[CANCELLED] Running tasks for staged files")) << result.err;
    EXPECT_FALSE(contains(result.err, "Error: ")) << result.err;
    // What the command had changed before it was stopped is its own output: undone, not kept.
    EXPECT_FALSE(contains(result.err, "Saved changes")) << result.err;
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
    const std::string pid = repo.read("../pid");
    EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the command's process is still alive";
}

// Ctrl-C with the live display up: the run is cancelled and reverted like any other, and the
// display, closing as usual, gives the terminal its cursor back.
TEST(Run, CtrlCUnderTheLiveDisplayRevertsAndShowsTheCursor) {
    TempRepo repo;
    make_partially_staged(repo, "sh -c 'touch ../started; exec sleep 60' sh");
    const std::string before = repo_state(repo);
    test_support::Pty pty(100, 30);
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    options.env["TERM"] = "xterm-256color";
    options.output_fd = pty.slave_fd();
    test_support::BackgroundProcess process({FRONDELLE_BINARY}, options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
    process.signal(SIGINT);
    EXPECT_EQ(process.wait().status, 1);
    const std::string bytes = pty.finish();
    EXPECT_TRUE(contains(bytes, "\x1b[?25l")) << "the display did not draw live";
    const test_support::Screen screen = test_support::render(bytes, 100, 30);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_TRUE(contains(screen.text(), "Running tasks for staged files")) << screen.text();
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
}

// On a terminal a command run in chunks shows how far it has come while it runs; the finished
// block names the first few changed files and counts the rest, and no table follows it.
TEST(Run, LiveFramesOfAChunkedRunShowItsProgress) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': ./tools/strip\n");
    // Strips trailing blanks; the chunk with c.txt waits until the test has seen the progress.
    repo.write("tools/strip",
               "#!/bin/sh\nfor f in \"$@\"; do\n"
               "  case \"$f\" in *c.txt) while [ ! -e ../go ]; do sleep 0.01; done;; esac\n"
               "  t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"\n"
               "done\n",
               true);
    for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
        repo.write(file, "x  \n");
    }
    repo.git({"add", "-A"});
    // Room for the program ("<root>/./tools/strip") and two of the paths: chunks of 2, 2 and 1.
    const std::size_t root = repo.root().string().size();
    const std::size_t limit = (root + 14 + 9) + 2 * (root + 6 + 9);
    test_support::Pty pty(100, 30);
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    options.env["TERM"] = "xterm-256color";
    options.output_fd = pty.slave_fd();
    test_support::BackgroundProcess process({FRONDELLE_BINARY, "--max-arg-length", std::to_string(limit)}, options);
    const bool progress_shown = pty.wait_for([](const std::string& bytes) {
        return contains(bytes, "1/3 chunks, 2/5 files done");
    });
    const std::string running = test_support::render(pty.output(), 100, 30).text();
    repo.write("../go", "");
    EXPECT_TRUE(progress_shown) << pty.output();
    EXPECT_TRUE(contains(running, "./tools/strip — 1/3 chunks, 2/5 files done\n")) << running;
    EXPECT_TRUE(contains(running, "chunk 2/3 — 2 files\n")) << running;
    EXPECT_EQ(process.wait().status, 0);
    const std::string bytes = pty.finish();
    const std::string screen = test_support::render(bytes, 100, 30).text();
    EXPECT_TRUE(contains(screen, "Staged the commands' changes to a.txt, b.txt, c.txt and 2 more\n")) << screen;
    EXPECT_TRUE(contains(screen, "5 files checked, 5 changed and staged")) << screen;
    EXPECT_FALSE(contains(screen, "Pattern")) << screen;
    EXPECT_EQ(repo.git({"show", ":e.txt"}), "x\n");
}

// What an interactive shell does around `git commit` and Ctrl-C, with `stty tostop` set: it runs
// the program as a job of its own in the foreground, takes the terminal back when `git` dies of
// the Ctrl-C (here: once the command has started), prints its prompt, and the Ctrl-C reaches the
// program. Returns the program's exit status, or 99 when it was stopped for writing to the
// terminal. Only calls that are safe between fork and exec run in the children.
int run_as_interrupted_job(const TempRepo& repo, const test_support::Pty& pty, const fs::path& started) {
    std::vector<std::string> env_strings;
    std::map<std::string, std::optional<std::string>> overrides = repo.env();
    overrides["TERM"] = "xterm-256color";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!overrides.contains(entry.substr(0, entry.find('=')))) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            env_strings.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string binary = FRONDELLE_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::string root = repo.root().string();
    const std::string started_path = started.string();
    const int tty = pty.slave_fd();

    const pid_t shell = ::fork();
    if (shell == 0) {
        ::setsid();
        ::ioctl(tty, TIOCSCTTY, 0);
        struct termios modes{};
        ::tcgetattr(tty, &modes);
        modes.c_lflag |= TOSTOP;
        ::tcsetattr(tty, TCSANOW, &modes);
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTTOU, &ignore, nullptr);  // a shell hands the terminal around unstopped
        const struct timespec pause{0, 5'000'000};
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            struct sigaction fallback{};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(SIGTTOU, &fallback, nullptr);
            for (int i = 0; i < 2000 && ::tcgetpgrp(tty) != ::getpgrp(); ++i) {
                ::nanosleep(&pause, nullptr);
            }
            ::dup2(tty, STDOUT_FILENO);
            ::dup2(tty, STDERR_FILENO);
            if (::chdir(root.c_str()) == 0) {
                ::execve(argv[0], argv, envp.data());
            }
            ::_exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(tty, job);
        for (int i = 0; i < 4000 && ::access(started_path.c_str(), F_OK) != 0; ++i) {
            ::nanosleep(&pause, nullptr);
        }
        ::tcsetpgrp(tty, ::getpgrp());
        [[maybe_unused]] const ssize_t n = ::write(tty, "PROMPT$ ", 8);
        ::kill(-job, SIGINT);
        int status = 0;
        ::waitpid(job, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            ::kill(-job, SIGKILL);
            ::waitpid(job, &status, 0);
            ::_exit(99);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    ::waitpid(shell, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ctrl-C in `git commit` under the live display: git dies at once and the shell prints its prompt
// while the program is still putting the working tree back. It goes on (not stopped by `stty
// tostop`), draws nothing over the prompt, and prints the finished block with its verdict below it.
TEST(Run, CtrlCInACommitFinishesTheRevertAndPrintsTheVerdictBelowThePrompt) {
    TempRepo repo;
    make_partially_staged(repo, "sh -c 'touch ../started; exec sleep 60' sh");
    const std::string before = repo_state(repo);
    test_support::Pty pty(100, 30);
    EXPECT_EQ(run_as_interrupted_job(repo, pty, repo.root().parent_path() / "started"), 1);
    const std::string bytes = pty.finish();
    const auto prompt = bytes.find("PROMPT$ ");
    ASSERT_NE(prompt, std::string::npos) << bytes;
    const std::string after = bytes.substr(prompt);
    EXPECT_TRUE(contains(after, "Cancelled: the commit is aborted and the files are as they were")) << after;
    // Below the prompt, never above it: no cursor movement up after it.
    EXPECT_FALSE(std::regex_search(after, std::regex("\x1b\\[[0-9]*A"))) << after;
    const test_support::Screen screen = test_support::render(bytes, 100, 30);
    EXPECT_TRUE(screen.cursor_visible);
    std::size_t prompt_row = screen.rows.size();
    for (std::size_t i = 0; i < screen.rows.size(); ++i) {
        if (screen.rows[i].starts_with("PROMPT$")) {
            prompt_row = i;
        }
    }
    ASSERT_LT(prompt_row, screen.rows.size()) << screen.text();
    bool verdict_below = false;
    for (std::size_t i = prompt_row + 1; i < screen.rows.size(); ++i) {
        verdict_below = verdict_below || contains(screen.rows[i], "Cancelled: the commit is aborted");
    }
    EXPECT_TRUE(verdict_below) << screen.text();
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
}

// Killed by a signal it cannot handle, the program leaves no command behind: the command and
// the background child it started are ended by the watchdog.
TEST(Run, KilledHardItsCommandsGoWithIt) {
    TempRepo repo;
    make_partially_staged(repo,
                          "sh -c 'sleep 300 & echo $! > ../child; echo $$ > ../command; touch ../started; wait' sh");
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    test_support::BackgroundProcess process({FRONDELLE_BINARY}, options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
    const int command = std::stoi(repo.read("../command"));
    const int child = std::stoi(repo.read("../child"));
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait().status, 128 + SIGKILL);
    EXPECT_TRUE(test_support::wait_for_exit(command, 2000)) << "the command outlived us";
    EXPECT_TRUE(test_support::wait_for_exit(child, 2000)) << "the command's background child outlived us";
}

// Started with its standard descriptors closed (by a daemon, a hook runner, `cmd <&- >&- 2>&-`),
// the program must not hand those numbers to files and pipes of its own, where its messages
// would land: the command reads what frondelle holds on 0, 1 and 2.
TEST(Run, ClosedStandardDescriptorsStayOutOfTheWay) {
    TempRepo repo;
    if (!fs::exists("/proc/self/fd")) {
        GTEST_SKIP() << "looks at the program's descriptors through /proc";
    }
    make_partially_staged(repo, "sh -c 'for fd in 0 1 2; do readlink /proc/$PPID/fd/$fd; done > ../fds' sh");
    const std::string before = repo_state(repo);
    auto result = repo.run({"sh", "-c", "exec \"$0\" <&- >&- 2>&-", FRONDELLE_BINARY});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(repo.read("../fds"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
}

// However early the kill comes, while dozens of commands are being started at once, none of
// those that started survives it.
TEST(Run, KilledWhileCommandsStartNoneIsLeftBehind) {
    TempRepo repo;
    std::string config;
    for (int i = 0; i < 24; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely about "literal" + std::to_string().
        std::string name = "f";
        name += std::to_string(i);
        name += ".txt";
        config += "'";
        config += name;
        // The shell stays (no exec), so that its command line names the test's marker.
        config += "': \"sh -c 'sleep 30' frondelle-kill-test-marker\"\n";
        repo.write(name, "x\n");
    }
    repo.write(".frondelle.yml", config);
    repo.git({"add", "."});
    for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80}) {
        SCOPED_TRACE(delay_ms);
        test_support::ProcessOptions options;
        options.cwd = repo.root();
        options.env = repo.env();
        test_support::BackgroundProcess process({FRONDELLE_BINARY}, options);
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait().status, 128 + SIGKILL);
        // The watchdog ends them: TERM, a second, then KILL. A command outlives that only by
        // escaping it, and would then live for its whole 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const auto still_running = [&] { return repo.run({"pgrep", "-f", "frondelle-kill-test-marker"}).out; };
        std::string left = still_running();
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(20 * 1000);
            left = still_running();
        }
        EXPECT_EQ(left, "") << "commands outlived us";
    }
}

TEST(Run, KilledHardTheStashEntryGivesEverythingBack) {
    TempRepo repo;
    make_partially_staged(repo, "sh -c 'for f; do sed s/one/ONE/ \"$f\" > ../edit && cat ../edit > \"$f\"; done; kill -9 $PPID; sleep 5' sh");
    const std::string index_before = repo.git({"ls-files", "--stage"});
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 128 + SIGKILL);
    ASSERT_NE(repo.git({"stash", "list"}), "");
    repo.git({"checkout", "--", "."});
    repo.git({"stash", "apply", "--index"});
    EXPECT_EQ(repo.read("a.txt"), "one  \n2\n3\n4\n5\nsix\n");
    EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "one  \n2\n3\n4\n5\n");
}

}  // namespace

namespace {

// A tracked directory replaced by a link to a directory outside the working tree: its files
// count as deleted, and putting the working tree back must never reach through the link.
TEST(Run, RevertNeverRemovesAnythingThroughALinkedDirectory) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.js': 'false'\n");
    repo.commit_files({{"a/b.txt", "base\n"}, {"c.js", "1\n"}});
    const fs::path outside = repo.root().parent_path() / "outside";
    fs::create_directories(outside);
    repo.run({"sh", "-c", "echo IMPORTANT > " + (outside / "b.txt").string()});
    repo.remove("a");
    repo.symlink(outside.string(), "a");
    repo.write("c.js", "2\n");
    repo.git({"add", "c.js"});
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(repo.read("../outside/b.txt"), "IMPORTANT\n");
    EXPECT_TRUE(fs::is_symlink(repo.root() / "a"));
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

// An untracked file standing where a tracked directory was is the user's and in no backup:
// whatever the scope and outcome, it stays, and the staged change below it stays staged.
TEST(Run, AFileWhereATrackedDirectoryWasIsLeftAlone) {
    for (const char* scope : {"partial", "tracked"}) {
        for (const char* command : {"true", "false"}) {
            SCOPED_TRACE(std::string(scope) + " " + command);
            TempRepo repo;
            repo.write(".frondelle.yml", std::string("'*.txt': '") + command + "'\n");
            repo.commit_files({{"a/b.txt", "base\n"}, {"c.txt", "c\n"}});
            repo.write("a/b.txt", "staged\n");
            repo.write("c.txt", "staged c\n");
            repo.git({"add", "a/b.txt", "c.txt"});
            repo.remove("a");
            repo.write("a", "PRECIOUS UNTRACKED\n");
            const std::string index_before = repo.git({"ls-files", "--stage"});
            auto result = frondelle(repo, {"--stash", scope});
            EXPECT_EQ(result.status, std::string(command) == "true" ? 0 : 1) << result.err;
            // The file the commands could not be shown is named, not given to them.
            EXPECT_TRUE(result.err.find("Not checking a/b.txt: something else stands where it is staged") !=
                        std::string::npos)
                << result.err;
            EXPECT_EQ(repo.read("a"), "PRECIOUS UNTRACKED\n");
            EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
            EXPECT_EQ(repo.git({"stash", "list"}), "");
        }
    }
}

}  // namespace

namespace {

// A name near the file system's limit: hiding and restoring must not need a longer one.
TEST(Run, FilesWithTheLongestNamesAreHiddenAndRestored) {
    TempRepo repo;
    const std::string name = std::string(246, 'n') + ".txt";
    repo.write(".frondelle.yml", "'*.txt': ./tools/strip\n");
    repo.write("tools/strip", "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/[[:space:]]*$//' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.commit_files({{name, "zero\n2\n3\n4\n5\n"}});
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "tools"});
    repo.write(name, "one  \n2\n3\n4\n5\n");
    repo.git({"add", "--", name});
    repo.write(name, "one  \n2\n3\n4\n5\nsix\n");
    auto result = frondelle(repo);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo.git({"show", ":" + name}), "one\n2\n3\n4\n5\n");
    EXPECT_EQ(repo.read(name), "one\n2\n3\n4\n5\nsix\n");
}

}  // namespace

namespace {

// Staged removals "a/b" and "a-b" with a file "a" staged in place of the directory "a": byte
// order puts "a-b" between "a" and "a/b", and the backup must still build its trees.
TEST(Run, BacksUpADirectoryReplacedByAFile) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    repo.commit_files({{"a/b", "1\n"}, {"a-b", "2\n"}, {"z.txt", "3\n"}});
    repo.git({"rm", "-q", "a/b", "a-b"});
    repo.write("a", "file\n");
    repo.write("a.txt", "4\n");
    repo.git({"add", "a", "a.txt"});
    repo.write("z.txt", "3\ndirty\n");
    const std::string before = repo_state(repo);
    auto result = frondelle(repo);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo_state(repo), before);
}

}  // namespace

namespace {

// Under core.autocrlf=input a CRLF file does not come back from git's form as it was: merging the
// formatter's fix into it would rewrite every line, so the file is left as the user has it.
TEST(Run, MergeNeverRewritesTheLineEndingsOfUnstagedEdits) {
    TempRepo repo;
    repo.git({"config", "core.autocrlf", "input"});
    repo.write(".frondelle.yml", "'*.txt': ./tools/upcase\n");
    repo.write("tools/upcase", "#!/bin/sh\nfor f in \"$@\"; do t=$(mktemp) && sed 's/^hello/HELLO/' \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; rm -f \"$t\"; done\n", true);
    repo.commit_files({{"x.txt", "a\nb\nc\nd\ne\nf\n"}});
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "tools"});
    repo.write("x.txt", "hello\r\nb\r\nc\r\nd\r\ne\r\nf\r\n");
    repo.git({"add", "x.txt"});
    const std::string unstaged = "hello\r\nb\r\nc\r\nd\r\ne\r\nf\r\nUNSTAGED\r\n";
    repo.write("x.txt", unstaged);
    auto result = frondelle(repo);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(repo.git({"show", ":x.txt"}), "HELLO\nb\nc\nd\ne\nf\n");
    EXPECT_EQ(repo.read("x.txt"), unstaged);
    EXPECT_NE(result.err.find("x.txt: merging would change its line endings"), std::string::npos) << result.err;
}

}  // namespace

namespace {

// Without core.symlinks git checks a link out as a plain file holding its target. Such a file
// with unstaged edits comes back as the plain file it was, whether the commands pass or fail and
// whether the link also has a staged change.
TEST(Run, AFileStandingForALinkStaysAPlainFile) {
    for (const bool partial : {false, true}) {
        for (const char* command : {"true", "false"}) {
            SCOPED_TRACE(std::string(partial ? "partial " : "unstaged ") + command);
            TempRepo repo;
            repo.write(".frondelle.yml", std::string("'*.txt': '") + command + "'\n");
            repo.symlink("target", "l");
            repo.git({"add", "-A"});
            repo.commit_files({{"a.txt", "a\n"}});
            repo.git({"config", "core.symlinks", "false"});
            repo.remove("l");
            if (partial) {
                repo.write("l", "staged-target");
                repo.git({"add", "l"});
            }
            repo.write("l", "edited-target");
            repo.write("a.txt", "b\n");
            repo.git({"add", "a.txt"});
            const std::string index_before = repo.git({"ls-files", "--stage"});
            auto result = frondelle(repo);
            EXPECT_EQ(result.status, std::string(command) == "true" ? 0 : 1) << result.err;
            ASSERT_FALSE(fs::is_symlink(repo.root() / "l"));
            EXPECT_EQ(repo.read("l"), "edited-target");
            EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
        }
    }
}

}  // namespace
