/*
 * Checks git::abbreviate_id against the short ids the git command line prints for the same
 * repository. It covers each core.abbrev value git accepts, the full id for values git refuses,
 * and the automatic length as it grows with packed objects and extends past prefixes shared by two
 * objects.
 */
#include "git/abbrev.hpp"

#include "git/owners.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::TempRepo;
using test_support::trim_end;

git_oid parse_oid(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

// Opens the repository anew on each call, so the abbreviation is worked out from the configuration
// the preceding git command has just written.
std::string ours(const TempRepo& repo, const std::string& hex) {
    auto git_repo = test_support::open_repository(repo);
    return git::abbreviate_id(git_repo.get(), parse_oid(hex));
}

TEST(AbbreviateId, FollowsCoreAbbrev) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    const std::string head = repo.rev_parse("HEAD");

    // Valid settings: exactly what git shows.
    for (const char* value : {"", "7", "12", "4", "40", "no", "false", "auto"}) {
        SCOPED_TRACE(std::string("core.abbrev=") + value);
        // An empty value stands for no setting. git config --unset fails when the key is already
        // absent, as on the first pass, so its result is not required to be zero.
        if (*value == '\0') {
            repo.git_result({"config", "--unset", "core.abbrev"});
        } else {
            repo.git({"config", "core.abbrev", value});
        }
        EXPECT_EQ(ours(repo, head), trim_end(repo.git({"log", "-1", "--format=%h"})));
    }
    // Settings git refuses: the full id rather than a guess.
    for (const char* value : {"3", "41", "banana"}) {
        SCOPED_TRACE(std::string("core.abbrev=") + value);
        repo.git({"config", "core.abbrev", value});
        EXPECT_EQ(ours(repo, head), head);
    }
}

TEST(AbbreviateId, GrowsWithPackedObjectsAndUntilUnique) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    // 2^14 packed objects and more: git's automatic length becomes 8.
    std::string stream;
    // 17,000 blobs imported through fast-import land in a pack. With the commit, that is over 2^14
    // packed objects, so the highest set bit is 14 and (14 + 2) / 2 gives 8.
    for (int i = 0; i < 17000; ++i) {
        const std::string body = "blob number " + std::to_string(i) + "\n";
        stream += "blob\ndata " + std::to_string(body.size()) + "\n" + body;
    }
    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    options.input = stream;
    const auto imported = test_support::run_process({"git", "fast-import", "--quiet"}, options);
    ASSERT_EQ(imported.status, 0) << imported.err;

    const std::string head = repo.rev_parse("HEAD");
    const std::string git_short = trim_end(repo.git({"log", "-1", "--format=%h"}));
    EXPECT_EQ(git_short.size(), 8u);
    EXPECT_EQ(ours(repo, head), git_short);

    // Two objects that share their first five digits need at least six to tell them apart.
    std::istringstream all(repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(all, line);) {
        ids.push_back(line);
    }
    std::sort(ids.begin(), ids.end());
    // Ids that share a prefix sit next to each other in sorted order. Among about 17,000 ids, some
    // pair very likely agrees on its first five digits.
    std::string shared;
    for (std::size_t i = 1; i < ids.size() && shared.empty(); ++i) {
        if (ids[i].compare(0, 5, ids[i - 1], 0, 5) == 0) {
            shared = ids[i];
        }
    }
    ASSERT_FALSE(shared.empty()) << "no two of " << ids.size() << " ids share five digits";
    repo.git({"config", "core.abbrev", "4"});
    const std::string abbreviated = ours(repo, shared);
    EXPECT_GE(abbreviated.size(), 6u);
    EXPECT_EQ(abbreviated, trim_end(repo.git({"rev-parse", "--short", shared})));
}

}  // namespace
