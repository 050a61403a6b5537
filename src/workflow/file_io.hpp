#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace workflow {

// The whole content of the file at `path`.
util::Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `content` and permission bits `mode`. The content goes to a
// temporary file beside it first and is renamed over the old file, so that a failure half-way
// never leaves the user's file truncated.
util::Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace workflow
