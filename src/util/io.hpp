#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Reading and writing whole files. Errors carry the system's reason (strerror); a caller adds its
// own words in front, naming the file.
namespace util {

// Writes all of `bytes` to `fd` at its current offset, resuming after interruptions and partial
// writes.
Result<void> write_all(int fd, std::string_view bytes);

// Everything `fd` holds from its current offset to the end.
Result<std::string> read_all(int fd);

// The whole content of the file at `path`.
Result<std::string> read_file(const std::filesystem::path& path);

// How the permission bits of a new file are decided.
enum class Permissions : std::uint8_t {
    Exactly,     // exactly the bits asked for, whatever the umask says
    UnderUmask,  // the bits asked for less the umask, as for any new file the program creates
};

// A file that replaces `target` only once it is complete: the content goes to a temporary file
// beside it (under a short name of its own, since a name built from the target's could exceed the
// file system's limit for long names), and commit() renames that over the target. Dropped
// uncommitted, the temporary file is removed and the target stays as it was. Move-only.
//
// Each error names the failing call ("open", "mkstemp", "write", "fchmod", "fsync", "close",
// "rename") with the system's reason as its cause.
class [[nodiscard]] AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode, Permissions permissions);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    Result<void> write(std::string_view bytes);
    // Puts the content on disk, so that a crash after the rename cannot leave an empty target.
    Result<void> sync();
    // Closes the temporary file and renames it over the target.
    Result<void> commit();

private:
    AtomicFile(std::filesystem::path target, std::string temp, UniqueFd fd)
        : m_target(std::move(target)), m_temp(std::move(temp)), m_fd(std::move(fd)) {}

    std::filesystem::path m_target;
    std::string m_temp;  // empty once committed or moved from
    UniqueFd m_fd;
};

// Opens `path`, a relative path of '/'-separated components (empty for `root` itself), below the
// directory `root` with `flags`, following no symbolic link on the way nor at its end: each
// directory is opened by itself from the one above it. A file or a link in place of a directory
// fails as ENOTDIR, a link at the end as ELOOP (or, with O_PATH, opens the link itself).
Result<UniqueFd> open_beneath(const std::filesystem::path& root, std::string_view path, int flags);

// What stands at the parent directories of a repository path below a working tree.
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

}  // namespace util
