#pragma once

#include "git/owners.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <optional>
#include <string>

namespace git {

// A snapshot of the repository's configuration, every level read once, so that a run sees one
// consistent set of values. Error: "failed to read the repository configuration", with the
// library's words as its cause.
util::Result<Config> config_snapshot(git_repository* repo);

// The string value of `name`, or nothing when it is not set or cannot be read; the library's
// error is cleared, since an unset key is an answer rather than a failure to leave behind.
std::optional<std::string> config_string(git_config* config, const std::string& name);

// git's reading of a boolean setting, with `fallback` when it is not set. Error: a value that is
// no boolean, or the library's.
util::Result<bool> config_bool(git_config* config, const char* name, bool fallback);

// Makes the process quote paths in its messages as `core.quotePath` of `repo` asks (non-ASCII
// bytes in octal unless it is false), as git quotes them in its own output.
void use_quote_path_setting(git_repository* repo);

}  // namespace git
