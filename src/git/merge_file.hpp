#pragma once

#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace git {

enum class ConflictStyle : std::uint8_t { Merge, Diff3, Zdiff3 };

// `merge.conflictStyle`, the last value across all configuration levels winning: "merge" (also
// when unset), "diff3" or "zdiff3"; any other value is an error.
util::Result<ConflictStyle> read_conflict_style(git_repository* repo);

// The three sides of one path, all in git's (clean) form.
struct MergeInput {
    std::string_view path;  // repository path, for attributes and `%P`
    std::string_view base;
    std::string_view ours;
    std::string_view theirs;
};

struct MergeResult {
    enum class Kind : std::uint8_t { Clean, Conflict };
    Kind kind = Kind::Conflict;
    // Clean: the merged bytes in git form. Conflict: what the driver left, for information only:
    // the text with conflict markers, the driver's %A file, or ours for a binary merge.
    std::string content;
};

// Merges one path three-way the way git merges it: the path's `merge` attribute chooses the
// built-in text merge, binary (a conflict that keeps ours), union, or an external driver from
// `merge.<name>.driver`; the text merge honours `style` and the `conflict-marker-size`
// attribute. An external driver that exits non-zero is a conflict; one that cannot be run at
// all (no shell, the shell's "not found" or "not executable" status 127 or 126, killed by a
// signal) is an error whose message names the driver and, when it said something, its last
// line of output. A driver runs in `work_dir` (empty: the repository's working tree) on temporary
// `.merge_file_*` files, which are always removed. They are in `temp_dir` when one is given and
// named to the driver by their full paths, or else in `work_dir` by their names, as git does; a
// process killed while a driver runs leaves them where `git status` shows them only in the latter.
util::Result<MergeResult> merge_file(git_repository* repo, const std::filesystem::path& work_dir,
                                     const MergeInput& input, ConflictStyle style,
                                     const std::filesystem::path& temp_dir = {});

}  // namespace git
