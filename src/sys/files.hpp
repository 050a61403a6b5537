#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sys {

// Both ends of a new pipe, [0] to read and [1] to write, close-on-exec; with `nonblocking`, both
// ends non-blocking. Where the system has no pipe2 the flags are set just after the pipe is made:
// a process started by another thread in between could inherit the ends, which is harmless for
// the processes we start (they close every other descriptor) and brief for any other.
std::expected<std::array<int, 2>, int> make_pipe(bool nonblocking = false);

// A new file of no name, open for reading and writing, close-on-exec: a memory file where the
// system has one, else a temporary file removed at once. `name` is what a listing of open files
// shows for the memory file.
std::expected<int, int> anonymous_file(const char* name);

// A new file under `dir` that has no name there, open for reading and writing, close-on-exec:
// made nameless (O_TMPFILE) where the system and the file system can, else created under a
// unique name and removed at once. Nothing of it is left behind however the process ends.
std::expected<int, int> nameless_file_in(const std::filesystem::path& dir);

// The flags that open a directory only to look up names under it (O_PATH where there is one: no
// read permission needed), for openat; O_DIRECTORY and O_CLOEXEC are for the caller to add.
int directory_lookup_flags();

// Swaps `from` (under the directory open as `from_dir`) and `to` (under `to_dir`) in one step,
// both of which must exist, so that no moment exists without a file at `to`. Returns false where
// the system or the file system cannot (then nothing happened, and a plain rename is the way).
bool exchange_files(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Writes out to disk what the file system holding `dir` still has in memory: that file system
// only where the system can say so, else every one.
void sync_file_system(const std::filesystem::path& dir);
// Waits until the data of the files open as `fds` are on disk, the waits overlapping instead of
// queueing one behind the other: on Linux every file's writing is started first
// (sync_file_range) and then waited for (fdatasync); elsewhere a few threads fsync them side by
// side. Failures are not reported: the data are written out by the system anyway, only later.
void sync_files(const std::vector<int>& fds);

// Takes the exclusive lock on the open file `fd`, without waiting; false if another holds it.
// The lock belongs to the open file, not to the process (an open file description lock on Linux,
// flock elsewhere), so that looking at it from the process that holds it cannot drop it, and it
// goes away when the last descriptor of the open file closes.
bool lock_file(int fd);
// Whether someone else holds the lock of lock_file() on the file open as `fd`; tests without
// taking it.
bool locked_elsewhere(int fd);

// A file's times in nanoseconds, whatever the system calls the fields; writable for tests that
// make up stat data.
timespec& mtime(struct stat& st);
const timespec& mtime(const struct stat& st);
timespec& ctime(struct stat& st);
const timespec& ctime(const struct stat& st);

}  // namespace sys
