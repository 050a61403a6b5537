/*
 * Tests merge_file and read_conflict_style against real repositories made by TempRepo. The
 * text-merge test runs `git merge-file -p` on the same three sides for every conflict style and
 * marker size and expects identical bytes and the same clean-or-conflict verdict. The driver test
 * sets attributes and `merge.<name>.driver` values, then checks the result kind, the content or
 * the start of the error, and that no `.merge_file_*` file remains after each call. The
 * configuration test adds `merge.conflictStyle` values in order and expects the last one to win,
 * or an error that quotes it.
 */
#include "git/merge_file.hpp"

#include "git/owners.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using git::ConflictStyle;
using git::MergeResult;
using test_support::TempRepo;

// The driver tests pass repo.root() as work_dir and no temp_dir, so merge_file puts its temporary
// files in this directory; any name returned here is a file that was not removed.
std::vector<std::string> leftover_temp_files(const TempRepo& repo) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(repo.root())) {
        if (entry.path().filename().string().starts_with(".merge_file_")) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// One text-merge input: a label for SCOPED_TRACE and the base, ours and theirs contents, which go
// both to git and to merge_file.
struct Sides {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
};

// Inputs where git's three conflict styles and the marker size all show.
const Sides text_inputs[] = {
    {"edits far apart", "a\nb\nc\nd\ne\nf\ng\n", "A\nb\nc\nd\ne\nf\ng\n", "a\nb\nc\nd\ne\nf\nG\n"},
    {"same line changed", "one\ntwo\nthree\n", "one\n2\nthree\n", "one\nzwei\nthree\n"},
    {"common lines inside the conflict", "x\nold\ny\n", "x\nsame\nmine\nend\ny\n", "x\nsame\nyours\nend\ny\n"},
    {"no final newline", "a\nb", "a\nours", "a\ntheirs"},
    {"ours deleted what theirs changed", "keep\ngone\nkeep\n", "keep\nkeep\n", "keep\nchanged\nkeep\n"},
};

TEST(MergeFile, TextMergeMatchesGitMergeFile) {
    TempRepo repo;
    // Only wide.txt gets a 10-character marker and plain.txt keeps the default, so each input is
    // compared at both sizes.
    repo.write(".gitattributes", "wide.txt conflict-marker-size=10\n");
    auto git_repo = test_support::open_repository(repo);

    struct Style {
        ConflictStyle style;
        const char* flag;
    };
    // A null flag runs git merge-file in its default style, the one ConflictStyle::Merge must
    // reproduce.
    const Style styles[] = {
        {ConflictStyle::Merge, nullptr}, {ConflictStyle::Diff3, "--diff3"}, {ConflictStyle::Zdiff3, "--zdiff3"}};
    int conflicts = 0;
    for (const auto& sides : text_inputs) {
        for (const auto& style : styles) {
            for (const char* path : {"plain.txt", "wide.txt"}) {
                SCOPED_TRACE(std::string(sides.name) + ", " + (style.flag ? style.flag : "merge") + ", " + path);
                repo.write("base.in", sides.base);
                repo.write("ours.in", sides.ours);
                repo.write("theirs.in", sides.theirs);
                // All three -L labels are the path, so the equality check below requires
                // merge_file to label every side of its markers with the repository path; -p sends
                // the merged text to stdout for the comparison.
                std::vector<std::string> argv{"git", "merge-file", "-p", "-L", path, "-L", path, "-L", path};
                if (style.flag != nullptr) {
                    argv.emplace_back(style.flag);
                }
                if (std::string(path) == "wide.txt") {
                    argv.emplace_back("--marker-size=10");
                }
                argv.insert(argv.end(), {"ours.in", "base.in", "theirs.in"});
                // git merge-file exits 0 for a clean merge and non-zero for conflicts; a negative
                // status is not an answer from git, so the test stops there.
                const auto expected = repo.run(argv);
                ASSERT_GE(expected.status, 0) << expected.err;

                auto merged = git::merge_file(git_repo.get(), repo.root(),
                                              {.path = path, .base = sides.base, .ours = sides.ours,
                                               .theirs = sides.theirs},
                                              style.style);
                ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
                EXPECT_EQ(merged->kind == MergeResult::Kind::Clean, expected.status == 0);
                EXPECT_EQ(merged->content, expected.out);
                // Counts conflicting combinations so that the check after the loops can prove that
                // the styles were actually exercised.
                conflicts += expected.status != 0 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(conflicts, 0);  // the table must exercise the conflict styles

    // A size beyond what libgit2 can hold is capped, never wrapped around to a short marker.
    repo.write(".gitattributes", "huge.txt conflict-marker-size=70000\n");
    auto huge = git::merge_file(git_repo.get(), repo.root(),
                                {.path = "huge.txt", .base = "a\n", .ours = "b\n", .theirs = "c\n"},
                                ConflictStyle::Merge);
    ASSERT_TRUE(huge.has_value()) << huge.error().to_string();
    EXPECT_EQ(huge->kind, MergeResult::Kind::Conflict);
    // 65535 is 2^16 − 1; a size of 70000 wrapped to 16 bits would give 4464 markers, which this
    // prefix rules out.
    EXPECT_TRUE(huge->content.starts_with(std::string(65535, '<') + " huge.txt\n"));
}

TEST(MergeFile, AttributesChooseTheDriver) {
    TempRepo repo;
    repo.write(".gitattributes",
               "*.bin binary\n"
               "*.union merge=union\n"
               "*.nomerge -merge\n"
               "*.app merge=append\n"
               "*.fail merge=fail\n"
               "*.gone merge=gone\n"
               "*.kill merge=kill\n"
               "*.unknown merge=nosuchdriver\n"
               "*.big conflict-marker-size=12 merge=append\n");
    // Appends theirs and a line with the marker size and the quoted path to ours.
    repo.git({"config", "merge.append.driver", "{ cat %B; echo %L %P %O-is-base 100%%; } >> %A"});
    // Writes a partial result and exits 1: a conflict whose content is what the driver left in %A.
    repo.git({"config", "merge.fail.driver", "echo half-merged > %A; exit 1"});
    // Names a program the shell cannot find, so sh exits 127 and merge_file must report an error
    // rather than a conflict.
    repo.git({"config", "merge.gone.driver", "no-such-merge-tool %O %A %B"});
    // The shell kills itself with SIGKILL, which must surface as "killed by signal 9".
    repo.git({"config", "merge.kill.driver", "kill -9 $$"});
    // Paths without a merge attribute, such as text.txt, use the union driver through this
    // setting.
    repo.git({"config", "merge.default", "union"});
    auto git_repo = test_support::open_repository(repo);

    const std::string base = "a\n";
    const std::string ours = "a\nours\n";
    const std::string theirs = "a\ntheirs\n";
    // The embedded NUL makes these sides binary; the explicit lengths (7 and 9) keep it, where the
    // const char* constructor would stop at the NUL.
    const std::string binary_ours("a\0ours\n", 7);
    const std::string binary_theirs("a\0theirs\n", 9);

    struct Case {
        const char* path;
        std::string ours;
        std::string theirs;
        std::optional<MergeResult::Kind> kind;  // nullopt: an error
        std::string content;                    // content, or a part of the error
    };
    // An unknown driver name falls back to the text merge; binary, -merge and NUL-containing sides
    // conflict and keep ours; a side equal to base, or two equal sides, merge cleanly and run no
    // driver; the append driver prints %L as 7 by default or 12 from the attribute.
    const Case cases[] = {
        {"text.txt", ours, theirs, MergeResult::Kind::Clean, "a\nours\ntheirs\n"},  // merge.default
        {"x.unknown", ours, theirs, MergeResult::Kind::Conflict, ""},
        {"x.union", ours, theirs, MergeResult::Kind::Clean, "a\nours\ntheirs\n"},
        {"x.bin", ours, theirs, MergeResult::Kind::Conflict, ours},
        {"x.nomerge", ours, theirs, MergeResult::Kind::Conflict, ours},
        {"data", binary_ours, binary_theirs, MergeResult::Kind::Conflict, binary_ours},
        {"data", binary_ours, std::string(base), MergeResult::Kind::Clean, binary_ours},
        {"data", std::string(base), binary_theirs, MergeResult::Kind::Clean, binary_theirs},
        {"data", binary_ours, binary_ours, MergeResult::Kind::Clean, binary_ours},
        {"my file.app", ours, theirs, MergeResult::Kind::Clean, "a\nours\na\ntheirs\n7 my file.app .merge_file_"},
        {"x.big", ours, theirs, MergeResult::Kind::Clean, "a\nours\na\ntheirs\n12 x.big .merge_file_"},
        {"x.app", ours, base, MergeResult::Kind::Clean, ours},  // nothing to merge: no driver runs
        {"x.fail", ours, theirs, MergeResult::Kind::Conflict, "half-merged\n"},
        {"x.gone", ours, theirs, std::nullopt, "merge driver 'gone' failed: exit code 127: "},
        {"x.kill", ours, theirs, std::nullopt, "merge driver 'kill' failed: killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto merged = git::merge_file(git_repo.get(), repo.root(),
                                      {.path = c.path, .base = base, .ours = c.ours, .theirs = c.theirs},
                                      ConflictStyle::Merge);
        // Checked after every call, error cases included, because the temporary files must be
        // removed on every path.
        EXPECT_EQ(leftover_temp_files(repo), std::vector<std::string>{});
        if (!c.kind) {
            ASSERT_FALSE(merged.has_value());
            EXPECT_TRUE(merged.error().to_string().starts_with(c.content)) << merged.error().to_string();
            continue;
        }
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
        EXPECT_EQ(merged->kind, *c.kind);
        // The table cannot fix the whole text of x.unknown, so the test only looks for its
        // conflict block.
        if (c.path == std::string("x.unknown")) {
            EXPECT_NE(merged->content.find("<<<<<<< x.unknown\nours\n=======\ntheirs\n>>>>>>>"), std::string::npos)
                << merged->content;
        } else if (c.content.ends_with(".merge_file_")) {
            EXPECT_TRUE(merged->content.starts_with(c.content)) << merged->content;
            EXPECT_TRUE(merged->content.ends_with("-is-base 100%\n")) << merged->content;
        } else {
            EXPECT_EQ(merged->content, c.content);
        }
    }
}

TEST(MergeFile, ConflictStyleFromConfiguration) {
    struct Case {
        std::vector<const char*> values;  // added in order
        std::optional<ConflictStyle> style;
    };
    // The multi-value cases show that the last added value wins whatever came before it; "Diff3"
    // shows that the match is case-sensitive.
    const Case cases[] = {
        {{}, ConflictStyle::Merge},
        {{"merge"}, ConflictStyle::Merge},
        {{"diff3"}, ConflictStyle::Diff3},
        {{"zdiff3"}, ConflictStyle::Zdiff3},
        {{"diff3", "merge", "zdiff3"}, ConflictStyle::Zdiff3},
        {{"zdiff3", "diff3"}, ConflictStyle::Diff3},
        {{"fancy"}, std::nullopt},
        {{"Diff3"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh repository, so values added by earlier cases never pile up.
        TempRepo repo;
        std::string trace;
        for (const char* value : c.values) {
            repo.git({"config", "--add", "merge.conflictStyle", value});
            trace += std::string(value) + " ";
        }
        SCOPED_TRACE(trace);
        auto git_repo = test_support::open_repository(repo);
        auto style = git::read_conflict_style(git_repo.get());
        if (c.style) {
            ASSERT_TRUE(style.has_value()) << style.error().to_string();
            EXPECT_EQ(*style, *c.style);
        } else {
            ASSERT_FALSE(style.has_value());
            // The error must quote the rejected value, which is the last one added.
            EXPECT_NE(style.error().to_string().find(std::string("'") + c.values.back() + "'"), std::string::npos)
                << style.error().to_string();
        }
    }
}

}  // namespace
