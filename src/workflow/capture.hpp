#pragma once

#include "git/convert.hpp"
#include "git/entry.hpp"
#include "git/stat_data.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>

namespace workflow {

// Writes the file at `path` below `work_dir` into the object database exactly as staging it
// would: through the repository's to-git conversion (line endings, clean filters), with the mode
// git::mode_from_stat gives it (`index_mode` is its entry's, 0 for none), except that a plain file
// standing for a link is a file; a symbolic link
// becomes a blob of its target, a directory that is a repository becomes its
// HEAD commit. `conversions` tells which paths are converted at all. Fails with `FileRead` when the
// file cannot be examined and `Capture` when it cannot be converted or is of another kind.
util::Result<git::Entry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                 const util::RepoPath& path, const git::StatOptions& options,
                                 std::uint32_t index_mode = 0,
                                 const git::Conversions& conversions = git::Conversions::look_up_each());

}  // namespace workflow
