#include "git/shell_command.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace git::shell {
namespace {

// Owns the spawn attributes and file actions, which must be destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        m_attr_ok = posix_spawnattr_init(&m_attr) == 0;
        m_actions_ok = posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_actions_ok) {
            posix_spawn_file_actions_destroy(&m_actions);
        }
        if (m_attr_ok) {
            posix_spawnattr_destroy(&m_attr);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return m_attr_ok && m_actions_ok; }
    posix_spawnattr_t* attr() { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attr_ok = false;
    bool m_actions_ok = false;
};

}  // namespace

std::string Exit::describe() const {
    if (signal != 0) {
        return fmt::format("killed by signal {}", signal);
    }
    return fmt::format("exit code {}", code);
}

util::Result<Exit> run(const std::string& command, const std::filesystem::path& cwd, int stdin_fd, int stdout_fd,
                       int stderr_fd) {
    SpawnSetup setup;
    if (!setup.ok()) {
        return util::fail(util::Error("failed to prepare /bin/sh"));
    }
    // The program may ignore SIGPIPE or block signals; the command must start with git's
    // ordinary defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signo);
    }
    sigset_t empty;
    sigemptyset(&empty);
    int rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(setup.attr(), &empty);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(setup.actions(), stdin_fd, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(setup.actions(), stdout_fd, 1);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(setup.actions(), stderr_fd, 2);
    }
    if (rc == 0 && !cwd.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(setup.actions(), cwd.c_str());
    }
    if (rc != 0) {
        return util::fail(util::system_error("failed to prepare /bin/sh", rc));
    }

    std::string sh = "/bin/sh";
    std::string dash_c = "-c";
    std::string text = command;
    char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
    pid_t pid = -1;
    rc = posix_spawn(&pid, sh.c_str(), setup.actions(), setup.attr(), argv, environ);
    if (rc != 0) {
        return util::fail(util::system_error(
            cwd.empty() ? std::string("failed to run /bin/sh") : fmt::format("failed to run /bin/sh in {}", cwd.string()),
            rc));
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return util::fail(util::system_error("waitpid failed", errno));
        }
    }
    if (WIFSIGNALED(status)) {
        return Exit{.code = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
    }
    return Exit{.code = WEXITSTATUS(status), .signal = 0};
}

util::Result<util::UniqueFd> unlinked_temp_file() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
        dir = "/tmp";
    }
    std::string name = (dir / "frondelle-XXXXXX").string();
    util::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        return util::fail(util::system_error(fmt::format("failed to create a temporary file in {}", dir.string()), errno));
    }
    unlink(name.c_str());
    return fd;
}

util::Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail(util::system_error("failed to write a temporary file", errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail(util::system_error("failed to read a temporary file", errno));
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

std::string last_line(std::string_view output) {
    constexpr std::size_t max_length = 200;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
        output.remove_suffix(1);
    }
    if (const auto pos = output.rfind('\n'); pos != std::string_view::npos) {
        output.remove_prefix(pos + 1);
    }
    if (output.size() > max_length) {
        return std::string(output.substr(0, max_length)) + "...";
    }
    return std::string(output);
}

std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace git::shell
