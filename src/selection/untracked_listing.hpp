#pragma once

#include "git/index/index_file.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selection {

// A file of the working tree that the index does not track and the ignore rules do not exclude.
struct UntrackedFile {
    util::RepoPath path;
    std::uint32_t mode = 0;  // GIT_FILEMODE_BLOB for a regular file, GIT_FILEMODE_LINK for a symbolic link
};

// How git treats the index's untracked cache here, from the configuration and the environment.
struct UntrackedCacheSettings {
    enum class Use : std::uint8_t {
        Keep,    // core.untrackedCache unset or "keep": use a cache that is there
        Write,   // true (or feature.manyFiles): add one where there is none
        Remove,  // false: drop it
    };
    Use use = Use::Keep;
    bool write_changes = false;  // a cache brought up to date is worth writing the index for
    bool disabled = false;       // GIT_DISABLE_UNTRACKED_CACHE: never consulted
    // The dir flags git gives a new cache: none when status.showUntrackedFiles is "all".
    std::uint32_t new_flags = 0;
    std::string ident;          // this working tree's, as the cache records it; empty in a bare repository
    std::string info_exclude;   // the repository's info/exclude
    std::string excludes_file;  // core.excludesFile, or where git looks when it is not set
    bool ignore_case = false;   // core.ignoreCase: ignore rules match without regard to case
};

util::Result<UntrackedCacheSettings> read_untracked_cache_settings(git_repository* repo);

// What git does to the untracked cache of an index it has just read: drops it under `Remove`, and
// under `Write` adds an empty one where there is none or where it belongs to another working
// tree. True when the index changed.
bool adjust_untracked_cache(git::IndexFile& index, const UntrackedCacheSettings& settings);

struct UntrackedListing {
    std::vector<UntrackedFile> files;
    // The untracked cache changed in a way that git writes the index for.
    bool write_back = false;
    std::size_t directories_read = 0;    // listed from the file system
    std::size_t directories_cached = 0;  // taken from the untracked cache
};

// Every untracked file and symbolic link, each file inside an untracked directory by itself, as
// `git status --untracked-files=all` lists them. Nested repositories (directories whose `.git`
// git takes for a repository) are not entered and not listed, ignored paths are not listed.
//
// When the index has an untracked cache that git would trust for that listing (this working tree
// and system, the same global ignore files, built for every file rather than for untracked
// directories as one), a directory whose stat data and ignore files are unchanged is taken from it
// instead of being read; the cache is brought up to date in `index` for whatever was read, as git
// does, and written back only by whoever writes the index.
util::Result<UntrackedListing> list_untracked(git_repository* repo, git::IndexFile& index,
                                              const std::filesystem::path& work_dir);

}  // namespace selection
