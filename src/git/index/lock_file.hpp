#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace git {

// Called with the path of each lock file as soon as it is taken, so that a caller can note it for
// whoever has to clean up after a crash.
using LockTaken = std::function<void(const std::filesystem::path& lock_file)>;

// git's lock protocol for one file: `<target>.lock` is created exclusively, filled, and renamed
// over the target to commit. Taking the lock never waits: when another process holds it the
// acquisition fails at once. Dropping an uncommitted lock removes the lock file and leaves the
// target as it was.
class LockFile {
public:
    // Error: "Unable to create '<target>.lock': <reason>".
    static util::Result<LockFile> acquire(const std::filesystem::path& target);

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_lock; }
    const std::filesystem::path& target() const { return m_target; }

    // Writes all of `bytes` at the current offset.
    util::Result<void> write(std::string_view bytes);
    // Whether commit() puts the data on disk before the rename.
    enum class Sync : std::uint8_t { Yes, No };

    // Renames the lock file over the target; the lock is gone afterwards. Synced first unless
    // told otherwise: git leaves a few files, the index among them, to the system by default.
    util::Result<void> commit(Sync sync = Sync::Yes);
    // Removes the lock file without touching the target.
    void release();

private:
    LockFile(std::filesystem::path target, std::filesystem::path lock, util::UniqueFd fd)
        : m_target(std::move(target)), m_lock(std::move(lock)), m_fd(std::move(fd)) {}

    std::filesystem::path m_target;
    std::filesystem::path m_lock;
    util::UniqueFd m_fd;
    bool m_held = true;
};

}  // namespace git
