/*
 * Checks the filter-driver bridge and the blob conversions against the git command itself. Each
 * test builds a temporary repository through TempRepo, sets configuration and attributes, and
 * stages files with git. It then compares the ids from git_blob_create_from_workdir and the
 * content from blob_to_worktree with git's rev-parse and cat-file results. Errors are compared as
 * the library's message text.
 */
#include "git/filter_driver.hpp"

#include "git/convert.hpp"
#include "git/owners.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::TempRepo;
using test_support::trim_end;

// Our blob for a working-tree file, or the library's error text.
struct Written {
    // Hex id of the created blob, left empty on failure.
    std::string id;
    // Empty on success. It is "?" when the library recorded no error.
    std::string error;
};

Written write_blob(git_repository* repo, const char* path) {
    git_oid id{};
    if (git_blob_create_from_workdir(&id, repo, path) < 0) {
        const git_error* e = git_error_last();
        return {.id = {}, .error = e != nullptr ? e->message : "?"};
    }
    return {.id = git_oid_tostr_s(&id), .error = {}};
}

git_oid parse_oid(const std::string& hex) {
    git_oid id{};
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. On failure the
    // returned id is all zeros.
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

TEST(FilterDriver, CleanAndSmudgeGiveGitsResults) {
    TempRepo repo;
    repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    repo.git({"config", "filter.upper.smudge", "tr A-Z a-z"});
    // %f is quoted for the shell, %% is a percent sign, unknown %x stay as written.
    repo.git({"config", "filter.tag.clean", "cat; echo 100%% %x; echo %f"});
    repo.write(".gitattributes", "*.txt filter=upper\n*.tag filter=tag\n");
    repo.write("hello.txt", "hello world\n");
    repo.write("it's a file.tag", "body\n");
    // Big enough to fill any pipe many times over: a bridge that pipes in and out would hang.
    std::string big;
    // Grows the content to at least 3 MiB (3u << 20 bytes).
    for (int i = 0; big.size() < (3u << 20); ++i) {
        big += "line " + std::to_string(i) + " of a large file\n";
    }
    repo.write("big.txt", big);
    repo.git({"add", "."});

    auto git_repo = test_support::open_repository(repo);
    // The apostrophe in "it's a file.tag" checks that %f is quoted for the shell.
    for (const char* path : {"hello.txt", "it's a file.tag", "big.txt"}) {
        SCOPED_TRACE(path);
        const Written ours = write_blob(git_repo.get(), path);
        ASSERT_EQ(ours.error, "");
        // ":" followed by a path names the blob staged at that path, as git itself cleaned it.
        EXPECT_EQ(ours.id, repo.rev_parse(std::string(":") + path));

        auto worktree = git::blob_to_worktree(git_repo.get(), parse_oid(ours.id), path);
        ASSERT_TRUE(worktree.has_value()) << worktree.error().to_string();
        // cat-file --filters applies the smudge side, so this compares the working-tree form.
        EXPECT_EQ(*worktree, repo.git({"cat-file", "--filters", std::string(":") + path}));
    }
    // Sanity check that the drivers really ran.
    EXPECT_EQ(repo.git({"cat-file", "blob", ":hello.txt"}), "HELLO WORLD\n");
    EXPECT_EQ(repo.git({"cat-file", "blob", ":it's a file.tag"}), "body\n100% %x\nit's a file.tag\n");
}

TEST(FilterDriver, FailingOrMissingCommands) {
    struct Case {
        const char* name;
        const char* clean;  // nullptr: not configured
        bool required;
        const char* error;  // nullptr: the raw content is stored, as `git add` does
    };
    // Each case pairs a clean command, or none, with filter.bad.required. It gives the exact error
    // expected from the library, or nullptr when the raw bytes are stored.
    const Case cases[] = {
        {"required, fails", "echo 'cannot reach the store' >&2; exit 3", true,
         "clean filter 'bad' failed: exit code 3: cannot reach the store"},
        {"optional, fails", "exit 3", false, nullptr},
        {"required, not configured", nullptr, true, "filter 'bad' is required but has no clean command"},
        {"optional, not configured", nullptr, false, nullptr},
        {"required, killed", "kill -9 $$", true, "clean filter 'bad' failed: killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        if (c.clean != nullptr) {
            repo.git({"config", "filter.bad.clean", c.clean});
        }
        // Set even when false, so both values of the key are exercised.
        repo.git({"config", "filter.bad.required", c.required ? "true" : "false"});
        repo.write(".gitattributes", "*.dat filter=bad\n");
        repo.write("a.dat", "raw content\n");

        auto git_repo = test_support::open_repository(repo);
        // Our blob is written before git add, and both results are checked against the same case.
        const Written ours = write_blob(git_repo.get(), "a.dat");
        const auto git_add = repo.git_result({"add", "a.dat"});
        if (c.error != nullptr) {
            EXPECT_EQ(ours.error, c.error);
            // git refuses the same file, so the error matches git's own behaviour.
            EXPECT_NE(git_add.status, 0);
        } else {
            ASSERT_EQ(ours.error, "");
            ASSERT_EQ(git_add.status, 0) << git_add.err;
            EXPECT_EQ(ours.id, repo.rev_parse(":a.dat"));
            // An optional failure or a missing command leaves the content unfiltered in the index.
            EXPECT_EQ(repo.git({"cat-file", "blob", ":a.dat"}), "raw content\n");
        }
    }
}

TEST(FilterDriver, RequiredSmudgeFailureIsAnError) {
    TempRepo repo;
    repo.git({"config", "filter.bad.smudge", "exit 1"});
    repo.git({"config", "filter.bad.required", "true"});
    repo.write(".gitattributes", "*.dat filter=bad\n");
    repo.write("a.dat", "content\n");
    // Stores the bytes as they are, giving an id whose smudge is the only filter run below.
    const std::string id = trim_end(repo.git({"hash-object", "-w", "--no-filters", "a.dat"}));
    auto git_repo = test_support::open_repository(repo);
    auto worktree = git::blob_to_worktree(git_repo.get(), parse_oid(id), "a.dat");
    ASSERT_FALSE(worktree.has_value());
    // Searched as a substring, because blob_to_worktree puts "failed to convert a.dat to
    // working-tree form" before the driver's message.
    EXPECT_NE(worktree.error().to_string().find("smudge filter 'bad' failed: exit code 1"), std::string::npos)
        << worktree.error().to_string();
}

TEST(Convert, KeepsBinaryContentAndConvertsLineEndingsBothWays) {
    TempRepo repo;
    repo.write(".gitattributes", "*.crlf text eol=crlf\n");
    // The length is given explicitly because of the embedded NULs: 3 control bytes, a space,
    // "binary", a newline and a final NUL make 12.
    const std::string binary("\x00\x01\x02 binary\n\x00", 12);
    repo.write("data.bin", binary);
    repo.write("a.crlf", "one\ntwo\n");
    repo.git({"add", "."});
    auto git_repo = test_support::open_repository(repo);

    auto bin = git::blob_to_worktree(git_repo.get(), parse_oid(repo.rev_parse(":data.bin")),
                                     "data.bin");
    ASSERT_TRUE(bin.has_value()) << bin.error().to_string();
    EXPECT_EQ(*bin, binary);

    auto text = git::blob_to_worktree(git_repo.get(), parse_oid(repo.rev_parse(":a.crlf")),
                                      "a.crlf");
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    // eol=crlf turns each LF into CRLF on checkout.
    EXPECT_EQ(*text, "one\r\ntwo\r\n");

    // And back: staging the working-tree form of each file stores the staged content again.
    repo.write("a.crlf", *text);
    for (const char* path : {"a.crlf", "data.bin"}) {
        const Written ours = write_blob(git_repo.get(), path);
        ASSERT_EQ(ours.error, "") << path;
        EXPECT_EQ(ours.id, repo.rev_parse(std::string(":") + path)) << path;
    }
    // A path with no file in the working tree yields the library's error text.
    EXPECT_NE(write_blob(git_repo.get(), "missing.txt").error, "");

    git_oid missing{};
    // A well-formed id with no object in the repository, so the lookup in blob_to_worktree fails.
    ASSERT_EQ(git_oid_fromstr(&missing, "1234567890123456789012345678901234567890"), 0);
    EXPECT_FALSE(git::blob_to_worktree(git_repo.get(), missing, "a.crlf").has_value());
}

}  // namespace
