#include "git/library.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The one libgit2 initialisation of this test binary, alive while the tests run.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_library.emplace(); }
    void TearDown() override { m_library.reset(); }

private:
    std::optional<git::Library> m_library;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace
