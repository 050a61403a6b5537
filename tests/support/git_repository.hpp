#pragma once

#include "git/owners.hpp"
#include "support/temp_repo.hpp"

namespace test_support {

// Opens `repo` with libgit2 afresh, as a run does. For test binaries that link the git test
// environment.
git::Repository open_repository(const TempRepo& repo);

}  // namespace test_support
