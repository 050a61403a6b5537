// Linked into every test binary that calls libgit2 in-process: one libgit2 lifetime for the
// whole binary, as in the program, and a process environment that cannot leak the machine's
// own git configuration, identity or repository variables into those calls.
#include "git/library.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace {

class GitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_home.emplace();
        ::setenv("HOME", m_home->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home->path() / ".config").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES",
                                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"}) {
            ::unsetenv(name);
        }
        auto library = git::Library::start();
        ASSERT_TRUE(library) << library.error().to_string();
        m_library.emplace(std::move(*library));
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
    }
    // libgit2 is shut down before the leak check at exit.
    void TearDown() override {
        m_library.reset();
        m_home.reset();
    }

private:
    std::optional<test_support::TempDir> m_home;
    std::optional<git::Library> m_library;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new GitEnvironment);

}  // namespace

namespace test_support {

git::Repository open_repository(const TempRepo& repo) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.root().c_str()), 0);
    return git::Repository(raw);
}

}  // namespace test_support
