/*
 * Tests the stat comparison, the racy-clean check, the mode given on add, and the reading of stat
 * options from configuration. Most comparison cases start from a fixture whose entry was recorded
 * from a real file through index_stat. Each applies one change to the entry, the stat data or the
 * options, then checks whether stat_matches still holds.
 */
#include "git/stat_data.hpp"

#include "git/library.hpp"
#include "git/owners.hpp"
#include "support/temp_repo.hpp"
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <optional>

namespace {

using test_support::TempRepo;

// An index entry together with the lstat result it is compared against.
struct StatFixture {
    git::IndexEntry entry{};
    struct stat st {};
};

// An entry recorded from the file it is compared with, so every field starts out equal.
StatFixture recorded(const TempRepo& repo, const char* name, const char* content, bool executable) {
    repo.write(name, content, executable);
    StatFixture f;
    // Uses lstat, as stat_matches expects; index_stat then truncates the fields the way the index
    // stores them.
    EXPECT_EQ(lstat((repo.root() / name).c_str(), &f.st), 0);
    f.entry.stat = git::index_stat(f.st);
    f.entry.mode = executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    // This is the id is_empty_blob recognises, and it is kept only for empty content. Any other
    // content gets its own blob hash, so a size-0 entry carrying that hash counts as smudged.
    git_oid_fromstr(&f.entry.id, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    if (*content != '\0') {
        git_odb_hash(&f.entry.id, content, std::strlen(content), GIT_OBJECT_BLOB);
    }
    return f;
}

TEST(StatData, ComparesFieldsByGitsRules) {
    TempRepo repo;
    struct Case {
        const char* name;
        std::function<void(StatFixture&, git::StatOptions&)> change;
        bool matches;
    };
    // Adding 2^32 seconds leaves the low 32 bits equal, so that case still matches; mtime
    // nanoseconds and the device are never compared.
    const Case cases[] = {
        {"unchanged", [](StatFixture&, git::StatOptions&) {}, true},
        {"mtime seconds", [](StatFixture& f, git::StatOptions&) { sys::mtime(f.st).tv_sec += 1; }, false},
        {"mtime nanoseconds only", [](StatFixture& f, git::StatOptions&) { f.entry.stat.mtime_nanoseconds += 1; }, true},
        {"mtime differs above 32 bits",
         [](StatFixture& f, git::StatOptions&) { sys::mtime(f.st).tv_sec += (1LL << 32); }, true},
        {"ctime", [](StatFixture& f, git::StatOptions&) { sys::ctime(f.st).tv_sec += 1; }, false},
        {"ctime, trustctime off",
         [](StatFixture& f, git::StatOptions& o) {
             sys::ctime(f.st).tv_sec += 1;
             o.trust_ctime = false;
         },
         true},
        {"ctime, checkStat minimal",
         [](StatFixture& f, git::StatOptions& o) {
             sys::ctime(f.st).tv_sec += 1;
             o.check_stat_minimal = true;
         },
         true},
        {"inode", [](StatFixture& f, git::StatOptions&) { f.st.st_ino += 1; }, false},
        {"inode, checkStat minimal",
         [](StatFixture& f, git::StatOptions& o) {
             f.st.st_ino += 1;
             o.check_stat_minimal = true;
         },
         true},
        {"uid", [](StatFixture& f, git::StatOptions&) { f.st.st_uid += 1; }, false},
        {"gid", [](StatFixture& f, git::StatOptions&) { f.st.st_gid += 1; }, false},
        {"device is not compared", [](StatFixture& f, git::StatOptions&) { f.st.st_dev += 1; }, true},
        {"size", [](StatFixture& f, git::StatOptions&) { f.st.st_size += 1; }, false},
        {"executable bit", [](StatFixture& f, git::StatOptions&) { f.st.st_mode |= S_IXUSR; }, false},
        {"executable bit, fileMode off",
         [](StatFixture& f, git::StatOptions& o) {
             // With fileMode off the executable bit is not compared, so the changed bit no longer
             // matters.
             f.st.st_mode |= S_IXUSR;
             o.file_mode = false;
         },
         true},
        {"file became a symbolic link",
         [](StatFixture& f, git::StatOptions&) { f.st.st_mode = S_IFLNK | 0777; }, false},
        {"link entry, plain file without symlink support",
         [](StatFixture& f, git::StatOptions& o) {
             // A regular file where a link is recorded passes only with symlinks off, since links
             // are then checked out as plain files.
             f.entry.mode = GIT_FILEMODE_LINK;
             o.symlinks = false;
         },
         true},
        {"link entry, plain file with symlink support",
         [](StatFixture& f, git::StatOptions&) { f.entry.mode = GIT_FILEMODE_LINK; }, false},
        {"smudged: size 0 but not the empty blob",
         [](StatFixture& f, git::StatOptions&) {
             // Both sizes are zero and so equal, but the entry still holds the hash of content\n
             // rather than the empty blob, so stat_matches must refuse it.
             f.entry.stat.size = 0;
             f.st.st_size = 0;
         },
         false},
        {"intent to add",
         [](StatFixture& f, git::StatOptions&) {
             // Both flags are set, and the entry is refused before any stat field is compared.
             f.entry.flags |= git::IndexEntry::extended;
             f.entry.flags_extended |= git::IndexEntry::intent_to_add;
         },
         false},
        {"submodule against a directory",
         [](StatFixture& f, git::StatOptions&) {
             f.entry.mode = GIT_FILEMODE_COMMIT;
             f.st.st_mode = S_IFDIR | 0755;
             // The shifted mtime is ignored, because a gitlink entry is decided by the directory
             // type alone.
             sys::mtime(f.st).tv_sec += 7;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file, fixture and options for each case, so no change carries over into the next
        // one.
        StatFixture f = recorded(repo, "file.txt", "content\n", false);
        git::StatOptions options;
        c.change(f, options);
        EXPECT_EQ(git::stat_matches(f.entry, f.st, options), c.matches);
    }
}

TEST(StatData, EmptyFileMatchesTheEmptyBlob) {
    TempRepo repo;
    // Empty and executable: the entry keeps the empty blob id and the executable mode, so size 0
    // is no smudge here.
    StatFixture f = recorded(repo, "empty", "", true);
    EXPECT_TRUE(git::stat_matches(f.entry, f.st, git::StatOptions{}));
}

TEST(StatData, RacyWhenModifiedInOrAfterTheIndexSecond) {
    git::IndexEntry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.stat.mtime_seconds = 1000;
    entry.stat.mtime_nanoseconds = 900;
    EXPECT_TRUE(git::is_racily_clean(entry, timespec{1000, 0}));  // same second, earlier nanoseconds
    EXPECT_TRUE(git::is_racily_clean(entry, timespec{999, 0}));
    // An index written a second after the entry's mtime means equal stat data can be trusted.
    EXPECT_FALSE(git::is_racily_clean(entry, timespec{1001, 0}));
    EXPECT_FALSE(git::is_racily_clean(entry, timespec{0, 0}));  // no index file
    // A gitlink is never racy, even when the index is older than the entry.
    entry.mode = GIT_FILEMODE_COMMIT;
    EXPECT_FALSE(git::is_racily_clean(entry, timespec{999, 0}));
}

TEST(StatData, GivesTheModeGitAddWouldRecord) {
    constexpr std::uint32_t blob = GIT_FILEMODE_BLOB;
    constexpr std::uint32_t exec = GIT_FILEMODE_BLOB_EXECUTABLE;
    constexpr std::uint32_t link = GIT_FILEMODE_LINK;
    struct Case {
        const char* name;
        mode_t on_disk;
        std::uint32_t index_mode;
        bool file_mode;
        bool symlinks;
        std::uint32_t expected;
    };
    // A link on disk stays a link whatever the options. Without fileMode an existing regular mode
    // is kept, 100664 included, while a new path or a former submodule path gets 100644.
    const Case cases[] = {
        {"a link is a link", S_IFLNK | 0777, blob, true, true, link},
        {"a new link", S_IFLNK | 0777, 0, false, false, link},
        {"the executable bit counts", S_IFREG | 0755, blob, true, true, exec},
        {"and so does its absence", S_IFREG | 0644, exec, true, true, blob},
        {"a file replacing a link", S_IFREG | 0755, link, true, true, exec},
        {"without fileMode the entry's bit stays", S_IFREG | 0755, blob, false, true, blob},
        {"without fileMode, both ways", S_IFREG | 0644, exec, false, true, exec},
        {"an old group-writable mode stays", S_IFREG | 0755, 0100664, false, true, 0100664},
        {"without fileMode a new file is 100644", S_IFREG | 0755, 0, false, true, blob},
        {"without fileMode a file replacing a submodule", S_IFREG | 0755, GIT_FILEMODE_COMMIT, false, true, blob},
        {"without symlinks a file stands for its link", S_IFREG | 0644, link, true, false, link},
        {"without symlinks other files are files", S_IFREG | 0755, blob, true, false, exec},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_mode = c.on_disk;
        git::StatOptions options;
        options.file_mode = c.file_mode;
        options.symlinks = c.symlinks;
        EXPECT_EQ(git::mode_from_stat(st, c.index_mode, options), c.expected);
    }
}

TEST(StatData, ReadsOptionsFromTheRepositoryConfiguration) {
    TempRepo repo;
    // Opens a new handle for every read, so each read_stat_options call sees the configuration
    // just as the git commands left it.
    auto open = [&] {
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
        return git::Repository(raw);
    };
    {
        // Set explicitly, because git init may already have written these values after probing the
        // file system.
        repo.git({"config", "core.fileMode", "true"});
        repo.git({"config", "core.symlinks", "true"});
        auto options = git::read_stat_options(open().get());
        ASSERT_TRUE(options) << options.error().to_string();
        EXPECT_TRUE(options->trust_ctime);
        EXPECT_FALSE(options->check_stat_minimal);
        EXPECT_TRUE(options->file_mode);
        EXPECT_TRUE(options->symlinks);
    }
    // The keys are written in mixed case, and read_stat_options still finds them because git
    // config keys are not case-sensitive in section or variable name.
    repo.git({"config", "core.trustCtime", "false"});
    repo.git({"config", "core.checkStat", "minimal"});
    repo.git({"config", "core.fileMode", "false"});
    repo.git({"config", "core.symlinks", "false"});
    auto options = git::read_stat_options(open().get());
    ASSERT_TRUE(options) << options.error().to_string();
    EXPECT_FALSE(options->trust_ctime);
    EXPECT_TRUE(options->check_stat_minimal);
    EXPECT_FALSE(options->file_mode);
    EXPECT_FALSE(options->symlinks);

    // A value that is not a boolean makes config_bool fail, and then the whole read fails instead
    // of falling back to the default.
    repo.git({"config", "core.fileMode", "maybe"});
    EXPECT_FALSE(git::read_stat_options(open().get()));
}

}  // namespace
