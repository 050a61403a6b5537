#pragma once

#include "git/index/index_file.hpp"
#include "util/result.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <cstdint>

namespace git {

// The settings that decide how git compares a file's stat data with its index entry.
struct StatOptions {
    bool trust_ctime = true;         // core.trustctime
    bool check_stat_minimal = false; // core.checkStat=minimal
    bool file_mode = true;           // core.fileMode
    bool symlinks = true;            // core.symlinks
};

util::Result<StatOptions> read_stat_options(git_repository* repo);

// True when `st` (from lstat) matches `entry` by git's rules: mtime and size, ctime unless
// core.trustctime is off, inode/uid/gid unless core.checkStat=minimal, the file type, the
// executable bit under core.fileMode, and a zero size only for the empty blob.
bool stat_matches(const IndexEntry& entry, const struct stat& st, const StatOptions& options);

// True when the entry was recorded in the same second as (or after) the index file was written,
// so equal stat data proves nothing and the content must be compared.
bool is_racily_clean(const IndexEntry& entry, const struct timespec& index_mtime);

// The mode `git add` gives the regular file or symbolic link that `st` (from lstat) describes,
// at a path whose index entry has `index_mode` (0 when there is none): a link is a link; a regular
// file takes its executable bit, except that without core.symlinks a file standing for a link
// stays a link, and without core.fileMode it keeps the regular mode of its entry (or is 100644).
std::uint32_t mode_from_stat(const struct stat& st, std::uint32_t index_mode, const StatOptions& options);

// The stat fields of `st` (times, dev, ino, uid, gid, size), truncated to 32 bits the way the
// index file stores them.
IndexStat index_stat(const struct stat& st);

}  // namespace git
