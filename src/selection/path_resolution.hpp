#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace selection {

// An absolute path as its components below the root ("/a/b" is {"a", "b"}; "/" is {}).
using Components = std::vector<std::string>;

// Splits an absolute path and normalises it without touching the file system: `.` components
// and empty ones are dropped, `..` removes the component before it, and a `..` at the root is
// dropped, as it is in the kernel's own lookup.
Components normalize_lexically(const std::filesystem::path& absolute);

// Replaces the symbolic links in `path` by their targets, one component at a time from the left:
// a relative target counts from the link's directory, an absolute one replaces everything before
// it, a missing component is kept as it is (so paths that do not exist yet still resolve), and
// `..` removes the last component. Fails after more than 32 links, beyond 2048 components, on a
// `..` above the root and when a link cannot be read.
util::Result<Components> resolve_links(const Components& path);

// `path` below `root`: the remaining components when `root` is a leading part of `path`.
bool strip_prefix(const Components& path, const Components& root, Components& rest);

}  // namespace selection
