#pragma once

#include "util/result.hpp"

namespace git {

// Registers the bridge that runs the clean and smudge commands of `filter.<name>.*` in git
// configuration, which libgit2 does not run by itself. Called once by `git::Library`, right after
// libgit2 is initialised and before any other call.
util::Result<void> register_filter_drivers();

}  // namespace git
