#include "git/index/lock_file.hpp"

#include "util/io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace git {

util::Result<LockFile> LockFile::acquire(const std::filesystem::path& target) {
    std::filesystem::path lock = target;
    lock += ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return util::fail(util::Error(fmt::format("Unable to create '{}': {}", lock.string(), std::strerror(errno))));
    }
    return LockFile(target, std::move(lock), util::UniqueFd(fd));
}

LockFile::LockFile(LockFile&& other) noexcept
    : m_target(std::move(other.m_target)), m_lock(std::move(other.m_lock)), m_fd(std::move(other.m_fd)),
      m_held(std::exchange(other.m_held, false)) {}

LockFile::~LockFile() {
    release();
}

util::Result<void> LockFile::write(std::string_view bytes) {
    if (auto written = util::write_all(m_fd.get(), bytes); !written) {
        return util::fail(fmt::format("write to '{}' failed", m_lock.string()), written);
    }
    return {};
}

util::Result<void> LockFile::commit(Sync sync) {
    // The data must be on disk before the rename makes it the real file, or a crash could leave
    // an empty target behind. Synced by path: a writer that replaces the lock file by renaming a
    // new file over it (libgit2's index writer does) leaves our descriptor on the old one.
    m_fd.reset();
    if (sync == Sync::Yes) {
        const util::UniqueFd current(::open(m_lock.c_str(), O_RDONLY | O_CLOEXEC));
        if (!current || ::fsync(current.get()) != 0) {
            return util::fail(util::system_error(fmt::format("fsync of '{}' failed", m_lock.string()), errno));
        }
    }
    if (std::rename(m_lock.c_str(), m_target.c_str()) != 0) {
        return util::fail(util::system_error(
            fmt::format("rename of '{}' to '{}' failed", m_lock.string(), m_target.string()), errno));
    }
    m_held = false;
    return {};
}

void LockFile::release() {
    if (m_held) {
        m_fd.reset();
        ::unlink(m_lock.c_str());
        m_held = false;
    }
}

}  // namespace git
