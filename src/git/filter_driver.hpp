#pragma once

#include "util/result.hpp"

namespace git {

// Registers the bridge that runs the clean and smudge commands of `filter.<name>.*` in git
// configuration, which libgit2 does not run by itself. Called once by `git::Library`, right after
// libgit2 is initialised and before any other call.
//
// A file whose `filter` attribute names a driver has its content piped through
// `/bin/sh -c <filter.<name>.clean>` on its way into the object database and through
// `.smudge` on its way out, in the working tree's root, with `%f` replaced by the quoted path.
// When the command fails or is not configured, the content passes unchanged, unless
// `filter.<name>.required` is true: then the conversion fails with a message such as
// "clean filter 'lfs' failed: exit code 1: <the command's last line of error output>".
util::Result<void> register_filter_drivers();

}  // namespace git
