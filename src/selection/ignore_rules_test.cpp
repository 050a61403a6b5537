/*
 * Checks the glob matcher against a table of patterns, then checks the ignore rules against git
 * itself. The first test runs glob_match on pattern and text pairs in both slash modes, and at its
 * end with case folding on. The second builds a temporary repository with ignore files of each
 * kind (root and nested .gitignore, info/exclude) and a set of untracked files. It then compares
 * the paths git status lists as untracked with those list_untracked returns. Both sides become
 * sets of paths, so only membership counts, and the run is repeated with core.ignoreCase off and
 * on.
 */
#include "selection/ignore_rules.hpp"

#include "selection/modes.hpp"
#include "support/selection_fixture.hpp"
#include "selection/untracked_listing.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using selection::GlobSlash;
using selection::glob_match;
using test_support::TempRepo;

TEST(GlobMatch, WildcardsAsGitMatchesThem) {
    struct Case {
        const char* pattern;
        const char* text;
        bool pathname;  // match as a path ('/' only by "**")
        bool matches;
    };
    const Case cases[] = {
        {"*.c", "a/b.c", false, true},
        {"*.c", "a/b.c", true, false},
        {"a/*/c", "a/b/c", true, true},
        {"a/*/c", "a/b/x/c", true, false},
        {"a/**/c", "a/c", true, true},
        {"a/**/c", "a/b/x/c", true, true},
        {"**/c", "c", true, true},
        {"**/c", "x/y/c", true, true},
        {"a/**", "a/b/c", true, true},
        {"a/**", "a", true, false},
        {"a**b", "a/b", true, false},  // not a whole component: a plain star
        {"a**b", "axxb", true, true},
        {"a?c", "a/c", true, false},
        {"a?c", "abc", true, true},
        {"[a-c]x", "bx", true, true},
        {"[!a-c]x", "bx", true, false},
        {"[^a-c]x", "dx", true, true},
        {"[]]", "]", true, true},
        {"[!]]", "a", true, true},
        {"[a-]", "-", true, true},
        {"[[:digit:]]*", "7up", true, true},
        {"[[:alpha:][:digit:]]", "_", true, false},
        {"[[:nope:]]", "n", true, false},
        {"[a", "a", true, false},  // never closed
        {"\\*", "*", true, true},
        {"\\*", "x", true, false},
        {"a\\", "a", true, false},  // a trailing backslash matches nothing
        {"[/]", "/", true, false},
        {"[/]", "/", false, true},
        {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        // Case folding stays off for the whole table, so only the wildcard rules are under test
        // here.
        EXPECT_EQ(glob_match(c.pattern, c.text, c.pathname ? GlobSlash::Pathname : GlobSlash::Anything, false),
                  c.matches);
    }
    EXPECT_TRUE(glob_match("*.TXT", "a.txt", GlobSlash::Pathname, true));
    // With folding, 'q' is outside A-Z, but a lower-case text byte is also tried as its upper-case
    // form, and 'Q' falls in the range.
    EXPECT_TRUE(glob_match("[A-Z].c", "q.c", GlobSlash::Pathname, true));
    EXPECT_FALSE(glob_match("*.TXT", "a.txt", GlobSlash::Pathname, false));
}

// git's own listing of every untracked file, leaving the index alone.
std::set<std::string> git_untracked(const TempRepo& repo) {
    // -z gives NUL-ended records with unquoted paths, and --untracked-files=all lists each file
    // inside an untracked directory instead of the directory alone, so the entries compare one to
    // one with our list.
    const auto result = repo.run({"git", "status", "--porcelain=v1", "-z", "--untracked-files=all"}, {},
                                 {{"GIT_OPTIONAL_LOCKS", "0"}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\0', start);
        const std::string record = result.out.substr(start, end - start);
        // Steps past the NUL that ended this record.
        start = end + 1;
        if (record.starts_with("?? ")) {
            out.insert(record.substr(3));
        }
    }
    return out;
}

std::set<std::string> our_untracked(const TempRepo& repo) {
    auto handle = selection_test::open_repo(repo);
    auto loaded = selection::load_index(handle.get());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    // The failed expectation is already recorded; an empty set then makes the comparison fail too,
    // instead of dereferencing a missing index.
    if (!loaded) {
        return {};
    }
    auto listing = selection::list_untracked(handle.get(), *loaded->file, git::work_dir(handle.get()));
    EXPECT_TRUE(listing) << listing.error().to_string();
    std::set<std::string> out;
    // On an error the loop runs over an empty vector, so the set stays empty.
    for (const auto& file : listing ? listing->files : std::vector<selection::UntrackedFile>{}) {
        out.insert(file.path);
    }
    return out;
}

// The rules of every kind of ignore file, against git listing the same working tree: where the
// two differ, a file is linted that git ignores, or one is skipped that git shows.
TEST(IgnoreRules, ListAsGitDoes) {
    const std::vector<std::string> files{
        "a.o", "a.obj", "b.a", "lib/c.o", "lib/keep.o", "build/out", "src/build/out", "doc/x.pdf",
        "doc/deep/er/y.pdf", "doc/z.txt", "tmp/t", "deep/tmp/t", "abc", "a-c", "ax", "bx", "dx", "#hash",
        "trailing ", "spaced", "dir/inner", "dirfile/inner", "foo/bar/baz", "x/y/z", "x/y/w/z", "7up.n",
        "n7.n", "crlf.tmp", "bom.bak", "neg/a.log", "neg/keep.log", "neg/sub/keep.log", "only-in-info",
        "UPPER.O", "Doc/X.PDF", "mixed/Case.Txt", "weird[1].txt", "q?.txt", "star*.txt", "sub/.hidden",
        "sub/rule/x", "sub/rule2/x", "anchored/x", "sub/anchored/x", "re/in/cluded.txt", "re/in/other.txt",
        "build2", "deep/build2/x"};
    const std::string root_rules =
        "\xEF\xBB\xBF# a comment after a byte-order mark\n"
        "*.o\n"
        "!lib/keep.o\n"
        "*.[ab]\n"
        "/build/\n"
        "doc/**/*.pdf\n"
        "**/tmp\n"
        "a?c\n"
        "[!a-c]x\n"
        "\\#hash\n"
        "trailing\\ \n"
        "spaced   \n"
        "dir/\n"
        "dirfile\n"
        "foo/**\n"
        "x/*/z\n"
        "[[:digit:]]*.n\n"
        "crlf.tmp\r\n"
        "neg/*.log\n"
        "!neg/keep.log\n"
        "weird\\[1\\].txt\n"
        "q\\?.txt\n"
        "/anchored/\n"
        "re/\n"
        "!re/\n"
        "re/in/*\n"
        "!re/in/cluded.txt\n"
        "mixed/case.txt\n"
        "build2/\n"
        "linkdir/\n"
        "bom.bak";  // no line feed at the end
    // "/rule2" holds a '/', so it is anchored to sub/, while "rule/" and ".hidden" match by last
    // component at any depth below sub/.
    const std::string sub_rules = "rule/\n/rule2\n.hidden\n!keep.log\n";

    // Each setting gets a fresh repository, so no state carries over between the two runs.
    for (const bool ignore_case : {false, true}) {
        SCOPED_TRACE(ignore_case ? "core.ignoreCase" : "case matters");
        TempRepo repo;
        repo.commit_files({{"tracked.txt", "t\n"}});
        repo.git({"config", "core.ignoreCase", ignore_case ? "true" : "false"});
        repo.write(".gitignore", root_rules);
        repo.write("sub/.gitignore", sub_rules);
        repo.write("neg/sub/.gitignore", "!keep.log\n");
        repo.write(".git/info/exclude", "only-in-info\n");
        for (const auto& file : files) {
            repo.write(file, "x\n");
        }
        repo.symlink("lib", "linkdir");  // a link to a directory is no directory to the rules
        const auto expected = git_untracked(repo);
        // The table means something: git ignores much of it, and not all.
        EXPECT_GT(expected.size(), 15U);
        EXPECT_LT(expected.size(), files.size());
        // Comparing sets makes the order of either listing irrelevant.
        EXPECT_EQ(our_untracked(repo), expected);
    }
}

}  // namespace
