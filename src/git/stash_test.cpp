/*
 * Checks that stash_id_text never returns only decimal digits, and that its text works as a commit
 * name for git stash.
 */
#include "git/stash.hpp"

#include "git/owners.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace git {
namespace {

using test_support::TempRepo;

TEST(StashIdText, NeverLooksLikeAStashPosition) {
    TempRepo repo;
    const Repository handle = test_support::open_repository(repo);
    struct Case {
        const char* hex;
        const char* expected;
    };
    // The second id's first thirteen characters are all digits, so the text grows to fourteen to
    // take in the b; the third id has no letter and stays full length.
    const Case cases[] = {
        {"abcdef0123456789abcdef0123456789abcdef01", "abcdef0"},
        {"1234567890123b56789012345678901234567890", "1234567890123b"},
        {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        git_oid id{};
        ASSERT_EQ(git_oid_fromstr(&id, c.hex), 0);
        EXPECT_EQ(stash_id_text(handle.get(), id), c.expected);
    }
    // The text always names the commit for `git stash apply`, even when git's own abbreviation
    // would be read as stash@{n}.
    repo.commit_files({{"a.txt", "a\n"}});
    repo.write("a.txt", "b\n");
    repo.git({"stash", "push", "-q"});
    git_oid stash{};
    ASSERT_EQ(git_oid_fromstr(&stash, repo.rev_parse("refs/stash").c_str()), 0);
    // Exit status 0 shows that git read the text as this stash commit and not as a position in the
    // stash list.
    EXPECT_EQ(repo.git_result({"stash", "show", stash_id_text(handle.get(), stash)}).status, 0);
}

}  // namespace
}  // namespace git
