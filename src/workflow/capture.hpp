#pragma once

#include "git/entry.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>

namespace workflow {

// What capturing needs from the repository's configuration, read once per run.
struct CaptureSettings {
    bool file_mode = true;  // core.fileMode: whether the executable bit counts
};

// Reads the settings; failure is `FilterPipeline`.
util::Result<CaptureSettings> read_capture_settings(git_repository* repo);

// Writes the file at `path` below `work_dir` into the object database exactly as staging it
// would: through the repository's to-git conversion (line endings, clean filters). A regular
// file keeps its executable bit (when core.fileMode is off, `index_mode` decides, as git does),
// a symbolic link becomes a blob of its target, a directory that is a repository becomes its
// HEAD commit. Fails with `FileRead` when the file cannot be examined and `Capture` when it
// cannot be converted or is of another kind.
util::Result<git::Entry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                 const util::RepoPath& path, const CaptureSettings& settings,
                                 std::uint32_t index_mode = 0);

}  // namespace workflow
