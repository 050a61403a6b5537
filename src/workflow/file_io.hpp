#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <string>
#include <string_view>

namespace workflow {

// What stands at the parent directories of a repository path below the working tree.
struct Parents {
    enum class Kind : std::uint8_t { Directories, Missing, Blocked };
    Kind kind = Kind::Directories;
    std::string blocker;  // Blocked: the repository path of the first parent that is no directory
};

// Walks the parents of `path` from the top without following links: a symbolic link where a
// directory should be counts as blocking, so that nothing is ever read, written or removed
// through it.
Parents examine_parents(const std::filesystem::path& work_dir, const std::string& path);

// True when something other than the file itself stands where the tracked `path` belongs: a
// directory at the path, or a file or link in place of one of its parent directories. Such a
// path counts as deleted, but what is there is the user's and no file of ours.
bool occupied(const std::filesystem::path& work_dir, const std::string& path);

// The whole content of the file at `path`.
util::Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `content` and permission bits `mode`. The content goes to a
// temporary file beside it first and is renamed over the old file, so that a failure half-way
// never leaves the user's file truncated.
util::Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace workflow
