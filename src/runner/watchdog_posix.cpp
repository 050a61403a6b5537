#include "runner/watchdog.hpp"

#include "sys/files.hpp"
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace runner {

namespace {

// One registry line: a process group id, right-aligned, and a newline.
constexpr std::size_t slot_width = 11;

// Runs with our pipe on standard input and the registry on descriptor 3. `read` returns once the
// pipe's last writer is gone. An empty registry means we stopped on purpose.
constexpr const char* watchdog_script = R"(read -r _
groups=
while read -r group; do
  [ "$group" -gt 0 ] 2>/dev/null && groups="$groups -$group"
done <&3
[ -z "$groups" ] && exit 0
kill -s TERM -- $groups 2>/dev/null
sleep 1
kill -s KILL -- $groups 2>/dev/null
exit 0
)";

// Watchdogs told to go that had not yet gone: reaped later rather than waited for, since a shell
// takes a few milliseconds to start and see the end of its pipe.
std::mutex departing_mutex;
std::vector<pid_t> departing;

void reap_departed() {
    const std::lock_guard lock(departing_mutex);
    std::erase_if(departing, [](pid_t pid) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        return reaped == pid || (reaped < 0 && errno == ECHILD);
    });
}

void write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a registry of a few lines does not run out of room halfway
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

}  // namespace

util::Result<Watchdog> Watchdog::start(std::size_t slots) {
    reap_departed();
    const auto failure = [](std::string what, int error) {
        return util::fail(util::system_error("failed to start the watchdog: " + what, error));
    };
    const auto file = sys::anonymous_file("frondelle-groups");
    if (!file) {
        return failure("registry", file.error());
    }
    util::UniqueFd registry(*file);
    std::string empty;
    empty.reserve(slots * slot_width);
    for (std::size_t i = 0; i < slots; ++i) {
        empty += fmt::format("{:>{}}\n", 0, slot_width - 1);
    }
    write_all_at(registry.get(), empty.data(), empty.size(), 0);

    const auto fds = sys::make_pipe();
    if (!fds) {
        return failure("pipe", fds.error());
    }
    util::UniqueFd read_end((*fds)[0]);
    util::UniqueFd write_end((*fds)[1]);

    sys::SpawnOptions options;
    options.dup2(read_end.get(), STDIN_FILENO)
        .open(STDOUT_FILENO, "/dev/null", O_WRONLY)
        .open(STDERR_FILENO, "/dev/null", O_WRONLY)
        .dup2(registry.get(), 3)
        .close_from(4)
        .new_session()
        .default_signals();
    const std::vector<std::string> args{"frondelle-watchdog", "-c", watchdog_script};
    const auto pid = sys::spawn("/bin/sh", sys::c_strings(args).data(), environ, options);
    if (!pid) {
        return failure("/bin/sh", pid.error());
    }
    return Watchdog(*pid, std::move(write_end), std::move(registry));
}

Watchdog::Watchdog(Watchdog&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_alive(std::move(other.m_alive)),
      m_registry(std::move(other.m_registry)) {}

Watchdog::~Watchdog() {
    if (m_pid < 0) {
        return;
    }
    // Nothing listed any more: the watchdog reads an empty registry and exits at once.
    while (::ftruncate(m_registry.get(), 0) != 0 && errno == EINTR) {
    }
    m_alive.reset();
    {
        const std::lock_guard lock(departing_mutex);
        departing.push_back(m_pid);
    }
    reap_departed();
}

void Watchdog::list_from_child(sys::SpawnOptions& options, std::size_t slot) const {
    options.record_pid(m_registry.get(), static_cast<off_t>(slot * slot_width), slot_width);
}

void Watchdog::forget(std::size_t slot) {
    const std::string line = fmt::format("{:>{}}\n", 0, slot_width - 1);
    write_all_at(m_registry.get(), line.data(), line.size(), static_cast<off_t>(slot * slot_width));
}

}  // namespace runner
