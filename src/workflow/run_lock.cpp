#include "workflow/run_lock.hpp"

#include "sys/files.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace workflow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view lock_name = "lock";

// The whole journal; what cannot be read counts as nothing to clean up.
std::string read_all(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return {};
    }
    return util::read_all(fd).value_or(std::string());
}

void append(int fd, std::string_view line) {
    // A journal line lost only means a leftover someone has to remove by hand.
    (void)util::write_all(fd, line);
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Removes what a holder that died recorded in `journal`: the git lock files it held, if they are
// still the very files it created, and the temporary files it put beside their targets.
void clean_up_after(std::string_view journal) {
    while (!journal.empty()) {
        const auto end = journal.find('\n');
        const std::string_view line = journal.substr(0, end);
        journal = end == std::string_view::npos ? std::string_view() : journal.substr(end + 1);
        if (line.starts_with("lock ")) {
            // "lock <dev> <ino> <path>"
            std::string_view rest = line.substr(5);
            const auto first = rest.find(' ');
            const auto second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
            dev_t dev = 0;
            ino_t ino = 0;
            if (second == std::string_view::npos || !parse_number(rest.substr(0, first), dev) ||
                !parse_number(rest.substr(first + 1, second - first - 1), ino)) {
                continue;
            }
            const std::string path(rest.substr(second + 1));
            struct stat st{};
            if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
                ::unlink(path.c_str());
            }
        } else if (line.starts_with("temp ")) {
            ::unlink(std::string(line.substr(5)).c_str());
        }
    }
}

void empty_directory(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// The process id the holder wrote into the lock file, or 0.
long holder_of(int fd) {
    const std::string content = read_all(fd);
    if (!content.starts_with("pid ")) {
        return 0;
    }
    long pid = 0;
    const std::string_view text = std::string_view(content).substr(4, content.find('\n') - 4);
    return parse_number(text, pid) ? pid : 0;
}

util::Error held_by(long pid) {
    if (pid > 0) {
        return util::Error(fmt::format("another frondelle run (process {}) is working in this working tree", pid));
    }
    return util::Error("another frondelle run is working in this working tree");
}

}  // namespace

util::Result<RunLock> RunLock::acquire(const fs::path& git_dir) {
    const fs::path dir = git_dir / "frondelle";
    const fs::path path = dir / std::string(lock_name);
    // A holder that finishes removes the file while it still holds the lock; whoever opened the
    // old file meanwhile must notice and start again on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            return util::fail(util::system_error(fmt::format("failed to create {}", dir.string()), errno));
        }
        util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            if (errno == ENOENT) {
                continue;  // the directory went away with a finishing holder
            }
            return util::fail(util::system_error(fmt::format("failed to open {}", path.string()), errno));
        }
        if (!sys::lock_file(fd.get())) {
            if (errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK) {
                return util::fail(held_by(holder_of(fd.get())));
            }
            return util::fail(util::system_error(fmt::format("failed to lock {}", path.string()), errno));
        }
        struct stat held{};
        struct stat named{};
        if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            continue;
        }
        // Ours. Whatever a holder that died recorded is ours to clean up now.
        clean_up_after(read_all(fd.get()));
        RunLock lock(dir, std::move(fd));
        if (::mkdir(lock.m_temp_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return util::fail(
                util::system_error(fmt::format("failed to create {}", lock.m_temp_dir.string()), errno));
        }
        empty_directory(lock.m_temp_dir);
        if (::ftruncate(lock.m_fd.get(), 0) != 0 || ::lseek(lock.m_fd.get(), 0, SEEK_SET) != 0) {
            return util::fail(util::system_error(fmt::format("failed to write {}", path.string()), errno));
        }
        append(lock.m_fd.get(), fmt::format("pid {}\n", ::getpid()));
        return lock;
    }
    return util::fail(util::Error(fmt::format("failed to lock {}: it keeps changing", path.string())));
}

RunLock::RunLock(RunLock&& other) noexcept
    : m_dir(std::move(other.m_dir)), m_temp_dir(std::move(other.m_temp_dir)), m_fd(std::move(other.m_fd)) {}

RunLock::~RunLock() {
    if (!m_fd) {
        return;
    }
    empty_directory(m_temp_dir);
    ::rmdir(m_temp_dir.c_str());
    // Removed while still held, so that nobody takes a lock on a file that is about to vanish.
    ::unlink((m_dir / std::string(lock_name)).c_str());
    ::rmdir(m_dir.c_str());
    m_fd.reset();
}

void RunLock::journal_lock_file(const fs::path& lock_file) const {
    struct stat st{};
    const std::string path = fs::absolute(lock_file).string();
    if (path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0) {
        return;
    }
    append(m_fd.get(), fmt::format("lock {} {} {}\n", st.st_dev, st.st_ino, path));
}

void RunLock::journal_temp_file(const fs::path& temp_file) const {
    const std::string path = fs::absolute(temp_file).string();
    if (path.find('\n') == std::string::npos) {
        append(m_fd.get(), fmt::format("temp {}\n", path));
    }
}

bool run_in_progress(const fs::path& git_dir) {
    const fs::path path = git_dir / "frondelle" / std::string(lock_name);
    const util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return fd && sys::locked_elsewhere(fd.get());
}

}  // namespace workflow
