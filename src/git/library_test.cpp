#include "git/library.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

// One libgit2 lifetime for the whole binary, as in the program. The configuration of the
// machine running the tests (system, global, XDG) is hidden so that only each test
// repository's own settings count, like the controlled environment the `git` command gets.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_library = std::make_unique<git::Library>();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
    }
    void TearDown() override { m_library.reset(); }

private:
    std::unique_ptr<git::Library> m_library;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace
