#pragma once

#include <git2.h>

#include <cstdint>

namespace git {

// The type bits of an index or tree entry's mode. Git stores the POSIX S_IFMT values in them
// (regular file, symbolic link, and a directory type that it calls a gitlink), whatever the
// platform's own values are, so they are spelled out here rather than taken from <sys/stat.h>.
inline constexpr std::uint32_t kFileTypeMask = 0170000;

// A submodule's commit (GIT_FILEMODE_COMMIT).
constexpr bool is_gitlink(std::uint32_t mode) { return (mode & kFileTypeMask) == GIT_FILEMODE_COMMIT; }

// A symbolic link (GIT_FILEMODE_LINK).
constexpr bool is_link(std::uint32_t mode) { return (mode & kFileTypeMask) == GIT_FILEMODE_LINK; }

// A regular file with any permission bits, including those old versions of git recorded
// (100664); trees written today only hold the two of is_blob_mode.
constexpr bool is_regular_file(std::uint32_t mode) {
    return (mode & kFileTypeMask) == (GIT_FILEMODE_BLOB & kFileTypeMask);
}

// One of the two modes git gives a regular file today: 100644 or 100755.
constexpr bool is_blob_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

}  // namespace git
