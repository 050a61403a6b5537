#include "selection/untracked_listing.hpp"

#include "git/index/lock_file.hpp"
#include "git/repository.hpp"
#include "selection/modes.hpp"
#include "support/selection_fixture.hpp"
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::TempRepo;

constexpr std::uint32_t normal_flags =
    git::UntrackedCache::show_other_directories | git::UntrackedCache::hide_empty_directories;

// git's own listing of every untracked file (nested repositories aside), leaving the index alone.
std::set<std::string> git_untracked(const TempRepo& repo) {
    const auto result =
        repo.run({"git", "status", "--porcelain=v2", "-z", "--untracked-files=all"}, {}, {{"GIT_OPTIONAL_LOCKS", "0"}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\0', start);
        const std::string record = result.out.substr(start, end - start);
        start = end + 1;
        if (record.starts_with("? ") && !record.ends_with("/")) {
            out.insert(record.substr(2));
        }
    }
    return out;
}

// How many directories git's own status read from the file system instead of its untracked
// cache, from its trace.
int git_directories_read(const TempRepo& repo) {
    const fs::path trace = repo.home() / "trace";
    fs::remove(trace);
    const auto result = repo.run({"git", "status", "--porcelain"}, {},
                                 {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TRACE2_PERF", trace.string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto at = line.find("read_directo"); at != std::string::npos) {
            if (const auto count = line.find("opendir:"); count != std::string::npos) {
                return std::stoi(line.substr(count + 8));
            }
        }
    }
    ADD_FAILURE() << "git traced no read_directory statistics";
    return -1;
}

struct Listed {
    std::set<std::string> files;
    std::size_t read = 0;
    std::size_t cached = 0;
};

// Our listing, written back where a run would write it.
Listed ours(const TempRepo& repo) {
    auto handle = selection_test::open_repo(repo);
    auto loaded = selection::load_index(handle.get());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (!loaded) {
        return {};
    }
    auto listing = selection::list_untracked(handle.get(), *loaded->file, git::work_dir(handle.get()));
    EXPECT_TRUE(listing) << listing.error().to_string();
    if (!listing) {
        return {};
    }
    if (loaded->untracked_cache_changed || listing->write_back) {
        selection::write_refreshed(handle.get(), *loaded);
    }
    Listed out;
    for (const auto& file : listing->files) {
        out.files.insert(file.path);
    }
    out.read = listing->directories_read;
    out.cached = listing->directories_cached;
    return out;
}

git::IndexFile read_index(const TempRepo& repo) {
    auto index = git::IndexFile::read(repo.root() / ".git" / "index", repo.root() / ".git");
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
}

void set_mtime(const fs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr time_t year_2001 = 978307200;
constexpr time_t year_2002 = 1009843200;

// Dates every directory of the working tree in 2001, long before any index is written, so that
// what a cache records of them is not racy.
void backdate_directories(const TempRepo& repo) {
    set_mtime(repo.root(), year_2001);
    for (auto it = fs::recursive_directory_iterator(repo.root()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
        } else if (it->is_directory() && !it->is_symlink()) {
            set_mtime(it->path(), year_2001);
        }
    }
}

// Dates the directories a change touched in 2002: changed, yet no longer racy either.
void settle_directories(const TempRepo& repo) {
    const auto settle = [](const fs::path& dir) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        if (sys::mtime(st).tv_sec != year_2001) {
            set_mtime(dir, year_2002);
        }
    };
    settle(repo.root());
    for (auto it = fs::recursive_directory_iterator(repo.root()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
        } else if (it->is_directory() && !it->is_symlink()) {
            settle(it->path());
        }
    }
}

// Tracked and untracked files in a few directories, ignore rules at two levels, a nested
// repository, an ignored directory holding a tracked file, and an untracked link; git has cached all of it for a
// listing of every untracked file.
constexpr std::size_t fixture_directories = 6;  // the root, a, a/b, c, fresh, fresh/deeper

void make_fixture(const TempRepo& repo, bool cache_every_file = true) {
    repo.git({"config", "core.untrackedCache", "true"});
    if (cache_every_file) {
        repo.git({"config", "status.showUntrackedFiles", "all"});
    }
    repo.commit_files({{"a/tracked", "t\n"},
                       {"a/b/tracked", "t\n"},
                       {"c/tracked", "t\n"},
                       {"a/.gitignore", "*.log\n"},
                       {".gitignore", "/ignored-dir/\n"}});
    for (const char* path : {"top.txt", "a/u", "a/skip.log", "a/b/w", "c/v", "fresh/x", "fresh/deeper/y",
                             "ignored-dir/z", "nested/inner"}) {
        repo.write(path, "u\n");
    }
    repo.write("ignored-dir/tracked", "t\n");
    repo.git({"add", "-f", "ignored-dir/tracked"});
    repo.symlink("top.txt", "a/link");
    repo.run({"git", "init", "-q", "nested"});
    backdate_directories(repo);
    repo.git({"status", "--porcelain"});
}

TEST(UntrackedCache, UnchangedTreeIsListedFromGitsCacheAlone) {
    TempRepo repo;
    make_fixture(repo);
    ASSERT_EQ(git_directories_read(repo), 0);
    const auto expected = git_untracked(repo);
    EXPECT_EQ(expected,
              (std::set<std::string>{"a/b/w", "a/link", "a/u", "c/v", "fresh/deeper/y", "fresh/x", "top.txt"}));

    const Listed listed = ours(repo);
    EXPECT_EQ(listed.files, expected);
    EXPECT_EQ(listed.read, 0U);
    EXPECT_EQ(listed.cached, fixture_directories);
    // Nothing changed: nothing is written.
    EXPECT_EQ(git_directories_read(repo), 0);
}

// Each change is seen by reading only the directories it touched; what we then write back, git
// trusts whole and lists the same from.
TEST(UntrackedCache, ReadsOnlyWhatChangedAndWritesACacheGitTrusts) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> change;
        std::size_t read;
    };
    const Case cases[] = {
        {"new file in a cached directory", [](const TempRepo& r) { r.write("a/b/new", "n\n"); }, 1},
        {"file removed from a cached directory", [](const TempRepo& r) { r.remove("c/v"); }, 1},
        {"removed directory", [](const TempRepo& r) { fs::remove_all(r.root() / "fresh"); }, 1},
        {"new directory", [](const TempRepo& r) { r.write("c/sub/new", "n\n"); }, 2},
        {"new rule in a tracked .gitignore", [](const TempRepo& r) { r.write("a/.gitignore", "*.log\nw\n"); }, 2},
        {"new .gitignore", [](const TempRepo& r) { r.write("fresh/.gitignore", "y\n"); }, 2},
        {"changed info/exclude", [](const TempRepo& r) { r.write(".git/info/exclude", "x\n"); }, fixture_directories},
        {"core.excludesFile set",
         [](const TempRepo& r) {
             std::ofstream(r.home() / "ignore") << "u\n";
             r.git({"config", "core.excludesFile", (r.home() / "ignore").string()});
         },
         fixture_directories},
        {"untracked file added to the index",
         [](const TempRepo& r) {
             r.git({"add", "a/u"});
         },
         1},
        {"tracked file removed from the index",
         [](const TempRepo& r) {
             r.git({"rm", "-q", "--cached", "c/tracked"});
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        make_fixture(repo);
        const auto before = git_untracked(repo);
        c.change(repo);
        settle_directories(repo);
        const auto expected = git_untracked(repo);
        EXPECT_NE(expected, before);

        const Listed listed = ours(repo);
        EXPECT_EQ(listed.files, expected);
        EXPECT_EQ(listed.read, c.read);

        EXPECT_EQ(git_directories_read(repo), 0);
        EXPECT_EQ(git_untracked(repo), expected);
        EXPECT_EQ(ours(repo).read, 0U);
    }
}

// A `.gitignore` that a sparse checkout took out of the working tree is read from the index, and
// the cache records it by the index's id: git then trusts our record of its directory, which
// must therefore list what git would.
TEST(UntrackedCache, SkipWorktreeIgnoreFileIsRecordedAsGitReadsIt) {
    TempRepo repo;
    make_fixture(repo);
    repo.git({"update-index", "--skip-worktree", "a/.gitignore"});
    repo.remove("a/.gitignore");
    repo.write("a/more.log", "ignored by the rules in the index\n");
    settle_directories(repo);
    const auto expected = git_untracked(repo);
    EXPECT_FALSE(expected.contains("a/more.log"));
    EXPECT_FALSE(expected.contains("a/skip.log"));

    EXPECT_EQ(ours(repo).files, expected);
    EXPECT_EQ(git_directories_read(repo), 0);
    EXPECT_EQ(git_untracked(repo), expected);
}

// The extension's data as the index file holds them.
std::string untracked_extension(const TempRepo& repo) {
    const std::string bytes = repo.read(".git/index");
    const std::size_t at = bytes.find("UNTR");
    if (at == std::string::npos) {
        return {};
    }
    std::size_t size = 0;
    for (std::size_t i = 4; i < 8; ++i) {
        size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return bytes.substr(at + 8, size);
}

TEST(UntrackedCache, CacheForUntrackedDirectoriesAsOneLineIsNotTrusted) {
    TempRepo repo;
    make_fixture(repo, false);
    // Under core.untrackedCache=true an index without a cache gets the one git would start.
    repo.git({"update-index", "--no-untracked-cache"});
    EXPECT_EQ(ours(repo).files, git_untracked(repo));
    const std::string started = untracked_extension(repo);
    repo.git({"update-index", "--no-untracked-cache"});
    repo.git({"update-index", "--untracked-cache"});
    EXPECT_EQ(started, untracked_extension(repo));
    repo.git({"status", "--porcelain"});
    ASSERT_EQ(read_index(repo).untracked_cache()->dir_flags(), normal_flags);
    repo.write("fresh/deeper/new", "n\n");
    settle_directories(repo);

    // Built for what the configuration shows: left as it is for `git status`.
    Listed listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_EQ(listed.cached, 0U);
    EXPECT_EQ(read_index(repo).untracked_cache()->dir_flags(), normal_flags);

    // Once the configuration asks for every file, git starts the cache afresh; so do we.
    repo.git({"config", "status.showUntrackedFiles", "all"});
    listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_EQ(listed.cached, 0U);
    EXPECT_EQ(read_index(repo).untracked_cache()->dir_flags(), 0U);
    EXPECT_EQ(git_directories_read(repo), 0);
    EXPECT_EQ(ours(repo).cached, fixture_directories);
}

TEST(UntrackedCache, FollowsCoreUntrackedCache) {
    // true: a cache is added where there is none, filled, and trusted by git.
    TempRepo repo;
    make_fixture(repo);
    repo.git({"config", "--unset", "core.untrackedCache"});
    repo.git({"update-index", "--no-untracked-cache"});
    repo.git({"config", "core.untrackedCache", "true"});
    ASSERT_FALSE(read_index(repo).has_untracked_cache());
    Listed listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    ASSERT_TRUE(read_index(repo).has_untracked_cache());
    EXPECT_EQ(git_directories_read(repo), 0);
    EXPECT_EQ(repo.run({"git", "fsck", "--no-progress"}).status, 0);

    // Unset: a cache is used and kept, but not written for its own sake.
    repo.git({"config", "--unset", "core.untrackedCache"});
    const std::string index_before = repo.read(".git/index");
    repo.write("a/new", "n\n");
    settle_directories(repo);
    listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_EQ(listed.read, 1U);
    EXPECT_EQ(repo.read(".git/index"), index_before);

    // false: dropped, as git drops it.
    repo.git({"config", "core.untrackedCache", "false"});
    listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_EQ(listed.cached, 0U);
    EXPECT_FALSE(read_index(repo).has_untracked_cache());
    EXPECT_EQ(repo.run({"git", "fsck", "--no-progress"}).status, 0);

    // feature.manyFiles turns it on as true does, and what we write then is still an index whose
    // checksum git verifies.
    repo.git({"config", "--unset", "core.untrackedCache"});
    repo.git({"config", "feature.manyFiles", "true"});
    listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_TRUE(read_index(repo).has_untracked_cache());
    const auto fsck = repo.run({"git", "fsck", "--no-progress"});
    EXPECT_EQ(fsck.status, 0) << fsck.err;
}

TEST(UntrackedCache, GitsStartedCacheIsFilledForGit) {
    // `git update-index --untracked-cache` records a cache without any directory yet.
    TempRepo repo;
    make_fixture(repo);
    repo.git({"config", "--unset", "core.untrackedCache"});
    repo.git({"update-index", "--no-untracked-cache"});
    repo.git({"update-index", "--untracked-cache"});
    ASSERT_TRUE(read_index(repo).has_untracked_cache());
    ASSERT_EQ(read_index(repo).untracked_cache()->directory_count(), 0U);
    const Listed listed = ours(repo);
    EXPECT_EQ(listed.files, git_untracked(repo));
    EXPECT_EQ(read_index(repo).untracked_cache()->directory_count(), fixture_directories);
    EXPECT_EQ(git_directories_read(repo), 0);
}

// Only what git takes for a repository is left out; a `.git` that names none is not one. What we
// record of either, git lists the same from.
TEST(UntrackedCache, NestedRepositoriesAreWhatGitTakesForOne) {
    TempRepo repo;
    repo.git({"config", "core.untrackedCache", "true"});
    repo.git({"config", "status.showUntrackedFiles", "all"});
    repo.commit_files({{"tracked", "t\n"}});
    for (const char* dir : {"empty-git-dir", "garbage", "nowhere", "repo", "linked", "relative"}) {
        repo.write(std::string(dir) + "/file", "f\n");
    }
    fs::create_directories(repo.root() / "empty-git-dir/.git");
    repo.write("garbage/.git", "not a repository\n");
    repo.write("nowhere/.git", "gitdir: /nonexistent\n");
    repo.run({"git", "init", "-q", "repo"});
    repo.run({"git", "init", "-q", "--separate-git-dir", (repo.home() / "linked.git").string(), "linked"});
    repo.run({"git", "init", "-q", "--bare", "relative/inner.git"});
    repo.write("relative/.git", "gitdir: inner.git\n");
    backdate_directories(repo);

    const auto expected = git_untracked(repo);
    EXPECT_EQ(expected, (std::set<std::string>{"empty-git-dir/file", "garbage/file", "nowhere/file"}));
    EXPECT_EQ(ours(repo).files, expected);
    EXPECT_EQ(git_directories_read(repo), 0);
    EXPECT_EQ(git_untracked(repo), expected);
}

// A record that does not fit what is on disk is never believed: its directory is read.
TEST(UntrackedCache, RecordThatDoesNotFitIsReadInstead) {
    using Directory = git::UntrackedCache::Directory;
    struct Case {
        const char* name;
        std::function<void(Directory&)> tamper;
    };
    const Case cases[] = {
        {"a name that is not there", [](Directory& d) { d.untracked.emplace_back("ghost"); }},
        {"a tracked name", [](Directory& d) { d.untracked.emplace_back("tracked"); }},
        {"a name with a slash", [](Directory& d) { d.untracked.emplace_back("../../top.txt"); }},
        {"a subdirectory", [](Directory& d) { d.untracked.emplace_back("b"); }},
        {"read only for emptiness", [](Directory& d) { d.check_only = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        make_fixture(repo);
        auto index = read_index(repo);
        auto dirs = index.untracked_cache()->directories();
        for (Directory& dir : dirs) {
            if (dir.name == "a") {
                c.tamper(dir);
            }
        }
        index.untracked_cache()->replace_directories(std::move(dirs));
        auto lock = git::LockFile::acquire(repo.root() / ".git" / "index");
        ASSERT_TRUE(lock);
        ASSERT_TRUE(index.write(std::move(*lock), git::IndexWriteOptions{}));

        const Listed listed = ours(repo);
        EXPECT_EQ(listed.files, git_untracked(repo));
        EXPECT_EQ(listed.read, 1U);
    }
}

// Brought up to date, the cache is written back as refreshed stat data are: never into a locked
// index, nor into a commit hook's temporary one.
TEST(UntrackedCache, WrittenBackOnlyWhereGitWould) {
    struct Case {
        const char* name;
        bool lock_held;
        bool temporary_index;
        bool written;
    };
    const Case cases[] = {
        {"free", false, false, true},
        {"lock held", true, false, false},
        {"commit hook's temporary index", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        make_fixture(repo);
        repo.write("a/b/new", "n\n");
        settle_directories(repo);
        fs::path index = repo.root() / ".git/index";
        if (c.temporary_index) {
            const fs::path temporary = repo.root() / ".git/next-index-4242.lock";
            fs::copy_file(index, temporary);
            index = temporary;
            ::setenv("GIT_INDEX_FILE", index.c_str(), 1);
        }
        if (c.lock_held) {
            repo.write(".git/index.lock", "someone else's\n");
        }
        const std::string before = repo.read(fs::relative(index, repo.root()).string());
        auto selection = selection_test::select(repo, selection_test::mode_of(selection::SelectionMode::Kind::All));
        ::unsetenv("GIT_INDEX_FILE");
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_TRUE(selection->paths.contains("a/b/new"));
        EXPECT_EQ(repo.read(fs::relative(index, repo.root()).string()) != before, c.written);
        if (c.lock_held) {
            EXPECT_EQ(repo.read(".git/index.lock"), "someone else's\n");
            fs::remove(repo.root() / ".git/index.lock");
        }
        EXPECT_EQ(git_directories_read(repo), c.written ? 0 : 1);
    }
}

TEST(UntrackedCache, CorruptCacheIsIgnored) {
    TempRepo repo;
    make_fixture(repo);
    std::string bytes = repo.read(".git/index");
    const std::string extension = untracked_extension(repo);
    ASSERT_FALSE(extension.empty());
    bytes[bytes.find(extension) + extension.size() - 1] = 'x';  // the closing NUL
    std::ofstream(repo.root() / ".git" / "index", std::ios::binary | std::ios::trunc) << bytes;
    repo.write("a/new", "n\n");
    const Listed listed = ours(repo);
    EXPECT_EQ(listed.cached, 0U);
    EXPECT_TRUE(listed.files.contains("a/new"));
    EXPECT_EQ(listed.files, git_untracked(repo));
}

}  // namespace
