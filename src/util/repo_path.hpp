#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace util {

// A path as the git index stores it: bytes relative to the top of the working tree, `/` between
// components, no leading `./`, no trailing `/`. Not necessarily valid UTF-8.
using RepoPath = std::string;

// Ordered byte-wise (std::string compares as unsigned bytes), each path once: "B.txt" < "a.c" <
// "a.txt" < "a/b".
using RepoPathSet = std::set<RepoPath>;

// The file-system path of `path` below `work_dir`, or "cannot represent {} as a filesystem path"
// when the bytes cannot name a file here (a NUL byte, an absolute path or a `..` component would
// make the result point somewhere else than the repository path says).
Result<std::filesystem::path> to_fs_path(const std::filesystem::path& work_dir, std::string_view path);

// The same check without joining: the relative file-system form of `path`.
Result<std::filesystem::path> to_relative_fs_path(std::string_view path);

// The message shared by every subsystem for a path that has no file-system form.
std::string non_os_path_message(std::string_view path);

}  // namespace util
