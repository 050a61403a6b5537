/*
 * Runs configured commands through /bin/sh with caller-supplied descriptors as stdin, stdout and
 * stderr, and provides the temporary-file helpers those descriptors come from: an unlinked
 * read-write file, a writer, and a reader that rewinds first. run spawns the shell, blocks in
 * waitpid and turns the wait status into an Exit, giving a signal death the code 128 plus the
 * signal number, as shells do. last_line reduces captured output to one short line for error
 * messages.
 */
#include "git/shell_command.hpp"

#include "util/io.hpp"
#include "sys/spawn.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace git::shell {

std::string Exit::describe() const {
    // The signal is checked first because a killed command also has code set to 128+signal, which
    // would otherwise read as an ordinary exit.
    if (signal != 0) {
        return fmt::format("killed by signal {}", signal);
    }
    return fmt::format("exit code {}", code);
}

util::Result<Exit> run(const std::string& command, const std::filesystem::path& cwd, int stdin_fd, int stdout_fd,
                       int stderr_fd) {
    // The program ignores SIGPIPE and may block signals; the command must start with git's
    // ordinary defaults.
    sys::SpawnOptions options;
    options.dup2(stdin_fd, 0).dup2(stdout_fd, 1).dup2(stderr_fd, 2).default_signals();
    if (!cwd.empty()) {
        options.chdir(cwd);
    }
    // Errors from building the options are collected and checked once here, not after each chained
    // call.
    if (options.error() != 0) {
        return util::fail(util::system_error("failed to prepare /bin/sh", options.error()));
    }
    const std::vector<std::string> args{"/bin/sh", "-c", command};
    const std::vector<char*> argv = sys::c_strings(args);
    const auto pid = sys::spawn("/bin/sh", argv.data(), environ, options);
    if (!pid) {
        return util::fail(util::system_error(
            cwd.empty() ? std::string("failed to run /bin/sh") : fmt::format("failed to run /bin/sh in {}", cwd.string()),
            pid.error()));
    }

    int status = 0;
    // Retried on EINTR so that a signal delivered to this process does not abandon the child
    // unreaped.
    while (waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return util::fail(util::system_error("waitpid failed", errno));
        }
    }
    if (WIFSIGNALED(status)) {
        // For example, SIGKILL (9) gives code 137, as a shell would report it, while signal keeps
        // 9 for describe().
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
    // mkostemp overwrites the six trailing X's in place with a unique suffix, which is why name is
    // a mutable string.
    std::string name = (dir / "frondelle-XXXXXX").string();
    util::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        return util::fail(util::system_error(fmt::format("failed to create a temporary file in {}", dir.string()), errno));
    }
    // Once the name is gone, the file is reachable only through fd and disappears when fd is
    // closed, even if the process dies first.
    unlink(name.c_str());
    return fd;
}

util::Result<void> write_all(int fd, std::string_view data) {
    if (auto written = util::write_all(fd, data); !written) {
        return util::fail("failed to write a temporary file", written);
    }
    return {};
}

util::Result<std::string> read_all(int fd) {
    // The command wrote through a descriptor that shares this one's offset.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return util::fail(util::system_error("failed to read a temporary file", errno));
    }
    auto content = util::read_all(fd);
    if (!content) {
        return util::fail("failed to read a temporary file", content);
    }
    return content;
}

std::string last_line(std::string_view output) {
    constexpr std::size_t max_length = 200;
    // Trailing newlines, carriage returns and spaces are dropped first so that a final blank line
    // is not taken as the last line; "warn\nfatal: x\n\n" yields "fatal: x".
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
        output.remove_suffix(1);
    }
    if (const auto pos = output.rfind('\n'); pos != std::string_view::npos) {
        output.remove_prefix(pos + 1);
    }
    // Anything past 200 bytes is cut and marked with "...".
    if (output.size() > max_length) {
        return std::string(output.substr(0, max_length)) + "...";
    }
    return std::string(output);
}

}  // namespace git::shell
