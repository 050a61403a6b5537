#include "selection/file_selection.hpp"

#include "support/selection_fixture.hpp"
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using selection::SelectionMode;
using test_support::TempRepo;

std::string status(const TempRepo& repo) {
    return repo.run({"git", "status", "--porcelain=v2"}, {}, {{"GIT_OPTIONAL_LOCKS", "0"}}).out;
}

std::string mtime_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return std::to_string(sys::mtime(st).tv_sec) + "." + std::to_string(sys::mtime(st).tv_nsec);
}

// Sets GIT_INDEX_FILE for the life of the object, as git does for a commit hook.
class IndexFileVariable {
public:
    explicit IndexFileVariable(const fs::path& file) { ::setenv("GIT_INDEX_FILE", file.c_str(), 1); }
    IndexFileVariable(const IndexFileVariable&) = delete;
    IndexFileVariable& operator=(const IndexFileVariable&) = delete;
    ~IndexFileVariable() { ::unsetenv("GIT_INDEX_FILE"); }
};

// A file whose content is what the index has but whose stat data are not: a refresh records it.
void make_stat_dirty(const TempRepo& repo) {
    repo.commit_files({{"kept.txt", "k\n"}, {"edited.txt", "e\n"}, {"d/deep.txt", "d\n"}});
    repo.run({"touch", "-d", "2001-01-01", "kept.txt", "d/deep.txt"});
    repo.write("edited.txt", "changed\n");
}

TEST(Refresh, WritesStatDataBackOnlyWhereGitWould) {
    struct Case {
        const char* name;
        bool lock_held;
        bool temporary_index;  // the index is another process's lock file, named by GIT_INDEX_FILE
        bool written;
    };
    const Case cases[] = {
        {"free", false, false, true},
        {"lock held", true, false, false},
        {"commit hook's temporary index", false, true, false},
    };
    for (const auto kind : {SelectionMode::Kind::Staged, SelectionMode::Kind::Unstaged}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == SelectionMode::Kind::Staged ? " staged" : " unstaged"));
            TempRepo repo;
            make_stat_dirty(repo);
            const std::string before_status = status(repo);
            fs::path index = repo.root() / ".git/index";
            if (c.temporary_index) {
                const fs::path temporary = repo.root() / ".git/next-index-4242.lock";
                fs::copy_file(index, temporary);
                index = temporary;
            }
            if (c.lock_held) {
                repo.write(".git/index.lock", "someone else's\n");
            }
            const std::string bytes_before = repo.read(fs::relative(index, repo.root()).string());
            const std::string mtime_before = mtime_of(index);
            {
                std::optional<IndexFileVariable> variable;
                if (c.temporary_index) {
                    variable.emplace(index);
                }
                auto selection = selection_test::select(repo, selection_test::mode_of(kind));
                ASSERT_TRUE(selection) << selection.error().to_string();
                const auto& changed =
                    kind == SelectionMode::Kind::Staged ? selection->modified : selection->paths;
                EXPECT_TRUE(changed.contains("edited.txt"));
                EXPECT_FALSE(changed.contains("kept.txt"));
                // The selection carries the index with what it refreshed, written or not.
                ASSERT_NE(selection->index, nullptr);
                EXPECT_TRUE(selection->index->find("kept.txt").has_value());
            }
            if (c.lock_held) {
                EXPECT_EQ(repo.read(".git/index.lock"), "someone else's\n");
            }
            EXPECT_EQ(mtime_of(index) != mtime_before, c.written);
            if (!c.written) {
                EXPECT_EQ(repo.read(fs::relative(index, repo.root()).string()), bytes_before);
                continue;
            }
            // git sees the stat data of the files as they are now, and nothing else changed.
            for (const char* path : {"kept.txt", "d/deep.txt"}) {
                const std::string debug = repo.git({"ls-files", "--debug", path});
                struct stat st {};
                ASSERT_EQ(::lstat((repo.root() / path).c_str(), &st), 0);
                EXPECT_NE(debug.find("mtime: " + std::to_string(sys::mtime(st).tv_sec) + ":" +
                                     std::to_string(sys::mtime(st).tv_nsec)),
                          std::string::npos)
                    << debug;
            }
            EXPECT_EQ(status(repo), before_status);
            EXPECT_EQ(repo.git_result({"fsck", "--no-dangling"}).status, 0);
        }
    }
}

TEST(Refresh, AnAllRacyIndexIsSettledByTheFirstRun) {
    TempRepo repo;
    // Only times and sizes compared, so that a rewrite within the same second keeps its stat data.
    repo.git({"config", "core.checkStat", "minimal"});
    repo.commit_files({{"a.txt", "a\n"}, {"b/c.txt", "c\n"}, {"same-size.txt", "1111\n"}});
    const std::vector<std::string> touch{"touch", "-d", "2001-01-01 00:00:00"};
    const auto touch_all = [&](std::initializer_list<const char*> paths) {
        auto argv = touch;
        argv.insert(argv.end(), paths.begin(), paths.end());
        repo.run(argv);
    };
    touch_all({"a.txt", "b/c.txt", "same-size.txt"});
    repo.git({"update-index", "--refresh"});  // records the old times
    // Every entry recorded in the second the index was written; one changed since, keeping its
    // size and its time.
    repo.write("same-size.txt", "2222\n");
    touch_all({"same-size.txt", ".git/index"});
    const std::string racy = mtime_of(repo.root() / ".git/index");
    const std::string before_status = status(repo);

    auto first = selection_test::select(repo, selection_test::mode_of(SelectionMode::Kind::Staged));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(selection_test::as_list(first->modified), (std::vector<std::string>{"same-size.txt"}));
    const std::string settled = mtime_of(repo.root() / ".git/index");
    EXPECT_NE(settled, racy);  // written back
    EXPECT_EQ(status(repo), before_status);
    // The unchanged entries keep their stat data; the changed one keeps no size, so that no later
    // look trusts its stat data.
    EXPECT_NE(repo.git({"ls-files", "--debug", "a.txt"}).find("size: 2\t"), std::string::npos);
    EXPECT_NE(repo.git({"ls-files", "--debug", "same-size.txt"}).find("size: 0\t"), std::string::npos);

    // Nothing is left to refresh, so nothing is written.
    auto second = selection_test::select(repo, selection_test::mode_of(SelectionMode::Kind::Staged));
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(selection_test::as_list(second->modified), (std::vector<std::string>{"same-size.txt"}));
    EXPECT_EQ(mtime_of(repo.root() / ".git/index"), settled);
}

}  // namespace
