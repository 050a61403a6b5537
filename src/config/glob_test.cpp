/*
 * Tests the glob layer. glob_for_pattern turns a configuration pattern into a glob. glob_to_regex
 * turns a glob into a regex or a named parse error. GlobSet::compile builds a set whose match
 * fills a vector with the indices of every glob that matches a path. The matches helper compiles a
 * one-glob set and reports whether any index came back. The cases cover anchoring, component
 * limits for *, ? and **, classes, alternatives, escapes, case, raw bytes, error texts, length and
 * nesting bounds, and agreement between the set's hashed matching and plain RE2 full matches.
 */
#include "config/glob.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace config {
namespace {

TEST(GlobForPattern, AnchorsOrPrefixesThePattern) {
    struct Case {
        const char* pattern;
        const char* glob;
    };
    const Case cases[] = {
        {"*.js", "**/*.js"},       {"lib/*.js", "lib/*.js"}, {"./*.js", "*.js"},
        {"/lib/**", "lib/**"},     {"*.{ts,tsx}", "**/*.{ts,tsx}"},
        {"a/", "a/"},              {"./a/b", "a/b"},         {"//x", "/x"},
    };
    for (const Case& c : cases) {
        // Streaming the pattern names the failing case in the report.
        EXPECT_EQ(glob_for_pattern(c.pattern), c.glob) << c.pattern;
    }
}

// Matches `path` against the single glob `glob`.
bool matches(const std::string& glob, const std::string& path) {
    auto set = GlobSet::compile({glob});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void and this one returns bool.
    EXPECT_TRUE(set) << glob << ": " << set.error().error.to_string();
    if (!set) {
        return false;
    }
    // match replaces the vector's contents rather than appending, as the reuse of one vector in
    // the GlobSet tests shows.
    std::vector<int> hits;
    set->match(path, hits);
    return !hits.empty();
}

TEST(Glob, MatchesWholePaths) {
    struct Case {
        const char* pattern;  // derived into a glob first, as a configuration would
        const char* path;
        bool matched;
    };
    const Case cases[] = {
        // bare names match at any depth, and only whole names
        {"*.js", "a.js", true},
        {"*.js", "lib/a.js", true},
        {"*.js", "lib/x/a.js", true},
        {"*.js", "a.jsx", false},
        {"*.js", ".eslintrc.js", true},
        {"a.js", "lib/a.js", true},
        {"a.js", "lib/ba.js", false},
        // a slash anchors at the configuration's directory; * and ? stay in one component
        {"lib/*.js", "lib/a.js", true},
        {"lib/*.js", "lib/x/a.js", false},
        {"lib/*.js", "x/lib/a.js", false},
        {"./*.js", "a.js", true},
        {"./*.js", "lib/a.js", false},
        {"lib/?.js", "lib/a.js", true},
        {"lib/?.js", "lib/ab.js", false},
        {"lib?a.js", "lib/a.js", false},
        // ** components
        {"/lib/**", "lib/a", true},
        {"/lib/**", "lib/x/y/z.c", true},
        {"/lib/**", "lib", false},
        {"/lib/**", "other/lib/a", false},
        {"a/**/b.c", "a/b.c", true},
        {"a/**/b.c", "a/x/b.c", true},
        {"a/**/b.c", "a/x/y/b.c", true},
        {"a/**/b.c", "a/xb.c", false},
        {"a/**/**/b", "a/b", true},
        {"**/x/*.c", "x/a.c", true},
        {"**/x/*.c", "d/e/x/a.c", true},
        {"/**", "any/thing", true},
        // ** that is not a whole component is a plain *
        {"lib/**.js", "lib/a.js", true},
        {"lib/**.js", "lib/x/a.js", false},
        {"/a**/b", "abc/b", true},
        {"/a**/b", "a/c/b", false},
        {"/{a,b}**/c", "a/x/c", false},
        // classes
        {"/[abc].txt", "b.txt", true},
        {"/[abc].txt", "d.txt", false},
        {"/[a-c].txt", "c.txt", true},
        {"/[!a-c].txt", "d.txt", true},
        {"/[!a-c].txt", "a.txt", false},
        {"/[^a-c].txt", "a.txt", false},
        {"/a[!x]b", "a/b", false},
        {"/[]]", "]", true},
        {"/[!]]", "a", true},
        {"/[a-]", "-", true},
        {"/[*]", "*", true},
        {"/[*]", "a", false},
        {"/[?]x", "?x", true},
        {"/[?]x", "ax", false},
        // alternatives, nested too
        {"*.{ts,tsx}", "a.ts", true},
        {"*.{ts,tsx}", "src/a.tsx", true},
        {"*.{ts,tsx}", "a.t", false},
        {"/{src,lib}/{*.c,{x,y}.h}", "lib/y.h", true},
        {"/{src,lib}/{*.c,{x,y}.h}", "src/z.h", false},
        {"/x{,.bak}", "x", true},
        {"/{**/a,b}", "p/q/a", true},
        {"/{**/a,b}", "b", true},
        // backslash escapes
        {R"(/\*.c)", "*.c", true},
        {R"(/\*.c)", "a.c", false},
        {R"(/\{a,b\})", "{a,b}", true},
        // case-sensitive
        {"*.JS", "a.js", false},
        {"README", "readme", false},
        // bytes: non-ASCII and odd characters are matched literally
        {"*.txt", "caf\xc3\xa9.txt", true},
        {"/caf\xc3\xa9?", "caf\xc3\xa9x", true},
        {"/a?b", "a\xe9" "b", true},           // ? is one byte, even in invalid UTF-8
        // ? and classes take a UTF-8 character as one, never byte by byte
        {"/?.txt", "\xc3\xa9.txt", true},
        {"/[\xc3\xa9" "a].txt", "\xc3\xa9.txt", true},
        {"/[\xc3\xa9" "a].txt", "a.txt", true},
        {"/[\xc3\xa9" "a].txt", "\xc3.txt", false},
        {"/[!a].txt", "\xc3\xa9.txt", true},
        {"/[!a].txt", "a.txt", false},
        {"/x[!a]", "x/", false},
        {"/a+b(c).txt", "a+b(c).txt", true},
        {"/a+b(c).txt", "aab(c).txt", false},
        {"*", "line\nbreak", true},
    };
    for (const Case& c : cases) {
        // The trace labels failures from inside matches too, which otherwise would not say which
        // case ran.
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
        EXPECT_EQ(matches(glob_for_pattern(c.pattern), c.path), c.matched);
    }
}

TEST(Glob, RejectsBrokenGlobsNamingThem) {
    struct Case {
        const char* glob;
        const char* error;
    };
    // Every message reads "error parsing glob '<glob>': <reason>". "[]" counts as unclosed because
    // a ']' right after '[' is a member, as "/[]]" matching "]" shows. Non-ASCII members are
    // accepted, but not in a negated class or in a range.
    const Case cases[] = {
        {"**/*.[jt]s[", "error parsing glob '**/*.[jt]s[': unclosed character class; missing ']'"},
        {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
        {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
        {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
        {"a}b", "error parsing glob 'a}b': unopened alternate group; missing '{'"},
        {"a\\", "error parsing glob 'a\\': dangling '\\'"},
        {"[!\xc3\xa9]", "error parsing glob '[!\xc3\xa9]': characters beyond ASCII in a negated class are not supported"},
        {"[a-\xc3\xa9]", "error parsing glob '[a-\xc3\xa9]': ranges of characters beyond ASCII are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glob);
        auto regex = glob_to_regex(c.glob);
        // ASSERT ends the test, so error() is never read from a successful result.
        ASSERT_FALSE(regex);
        EXPECT_EQ(regex.error().to_string(), c.error);
    }
}

TEST(Glob, BoundsPathologicalGlobs) {
    std::string nested;
    // The bound is inclusive, so this opens max_glob_nesting + 1 groups, one more than allowed.
    for (std::size_t i = 0; i <= max_glob_nesting; ++i) {
        nested += "{a,";
    }
    nested += std::string(max_glob_nesting + 1, '}');
    auto too_deep = glob_to_regex(nested);
    ASSERT_FALSE(too_deep);
    // The expected texts name 16 and 4096, so this test assumes those are the values of
    // max_glob_nesting and max_glob_length.
    EXPECT_NE(too_deep.error().to_string().find("alternate groups nested deeper than 16 levels"), std::string::npos);

    auto too_long = glob_to_regex(std::string(max_glob_length + 1, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().to_string().find("longer than 4096 bytes"), std::string::npos);

    // Just inside the bounds, many ** and deep groups still compile and match in linear time.
    std::string stars;
    while (stars.size() + 3 < max_glob_length) {
        stars += "**/";
    }
    stars += "x";
    EXPECT_TRUE(matches(stars, std::string(2000, 'a') + "/x"));
    std::string deep;
    for (std::size_t i = 0; i < max_glob_nesting; ++i) {
        deep += "{a,";
    }
    // This yields "{a,{a,...{a,b}...}}" with 16 levels, so the only paths it matches are "a" and
    // "b". "aaaab" fails because each group contributes just one alternative.
    deep += "b" + std::string(max_glob_nesting, '}');
    EXPECT_FALSE(matches(deep, "aaaab"));
    EXPECT_TRUE(matches(deep, "a"));
    EXPECT_TRUE(matches(deep, "b"));
}

TEST(GlobSet, ReportsEveryMatchingGlobInOnePass) {
    auto set = GlobSet::compile({"**/*.js", "lib/**", "**/*.ts", "lib/a.js"});
    ASSERT_TRUE(set);
    std::vector<int> hits;
    set->match("lib/a.js", hits);
    // Indices come back in ascending order of the globs given to compile, and every matching glob
    // is listed, not just the first.
    EXPECT_EQ(hits, (std::vector<int>{0, 1, 3}));
    // The vector still holds the previous hits here, so this also checks that match clears it.
    set->match("b.ts", hits);
    EXPECT_EQ(hits, (std::vector<int>{2}));
    set->match("b.md", hits);
    EXPECT_TRUE(hits.empty());
}

// Whole paths, names and name endings are found by hashing instead of the regex engine; both
// ways must agree on every path: in a set of hashed globs only, in a small mixed set (one
// automaton for all) and in a large mixed set (hashing and an automaton together).
TEST(GlobSet, HashedGlobsMatchExactlyAsTheirRegexes) {
    const std::vector<std::string> hashed = {
        "**/*.js",       "**/*.{ts,tsx}", "**/*.tar.gz", "**/*.{gz,tar.gz}", "**/Makefile", "**/{a,b}.c", "lib/a.js",
        "{src,lib}/x.h", "**/*.",         "**/*_test.go", "a/",              "**/x{,.bak}", "**/*.{js,{c,h}}",
    };
    // These need the regex engine: a class, a glob split inside a component, a catch-all, and a
    // glob that is not a name ending.
    const std::vector<std::string> others = {"lib/*.js", "**/*", "**/*js", "**/*.[ch]", "{a,b}/**/c.js"};
    std::vector<std::string> mixed = hashed;
    mixed.insert(mixed.end(), others.begin(), others.end());
    std::vector<std::string> large = mixed;
    // The 18 mixed globs grow two at a time while the size is at most 64, ending at 66 globs.
    for (int i = 0; large.size() <= 64; ++i) {
        large.push_back(fmt::format("**/*.e{}", i));
        large.push_back(fmt::format("d{}/?.c", i));
    }
    // The paths include edge cases for hashing: an empty stem ".js", a bare "tar.gz", an empty
    // extension "a.", non-ASCII bytes, a newline, and names that only the padding globs of the
    // large set match.
    const std::vector<std::string> paths = {
        "a.js", "lib/a.js", "lib/x/a.js", ".js", "a.jsx", "a.ts", "d/b.tsx", "x.tar.gz", "x.gz", "tar.gz",
        "Makefile", "src/Makefile", "Makefile.in", "a.c", "d/b.c", "c.c", "src/x.h", "lib/x.h", "x.h", "a.",
        "p/a_test.go", "_test.go", "a", "x", "d/x.bak", "a.h", "a/b/c.js", "caf\xc3\xa9.js", "line\nbreak.js",
        "q.e3", "d3/z.c", "d3/zz.c",
    };
    RE2::Options options;
    // Reference regexes are compiled byte by byte (Latin-1), with dot matching newline so that
    // "line\nbreak.js" can be matched.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    const std::vector<std::string>* sets[] = {&hashed, &mixed, &large};
    for (const std::vector<std::string>* globs : sets) {
        SCOPED_TRACE(globs->size());
        auto set = GlobSet::compile(*globs);
        ASSERT_TRUE(set);
        std::vector<int> hits;
        for (const std::string& path : paths) {
            std::vector<int> expected;
            for (std::size_t i = 0; i < globs->size(); ++i) {
                // The set compiled above, so each glob here is well formed and the result can be
                // dereferenced without a check.
                const RE2 regex(*glob_to_regex((*globs)[i]), options);
                // FullMatch anchors both ends, so the regex must cover the whole path, as the set
                // does.
                if (RE2::FullMatch(path, regex)) {
                    expected.push_back(static_cast<int>(i));
                }
            }
            set->match(path, hits);
            // expected is built in index order, so the set must report the same indices in the
            // same order.
            EXPECT_EQ(hits, expected) << path;
        }
    }
}

TEST(GlobSet, NamesTheGlobThatFailedToCompile) {
    auto set = GlobSet::compile({"**/*.js", "**/[a", "**/*.ts"});
    ASSERT_FALSE(set);
    // The error carries the failing glob's position in the input list (here the second glob)
    // together with its parse error.
    EXPECT_EQ(set.error().index, 1u);
    EXPECT_EQ(set.error().error.to_string(), "error parsing glob '**/[a': unclosed character class; missing ']'");
}

}  // namespace
}  // namespace config
