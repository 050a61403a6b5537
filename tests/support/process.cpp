/*
 * Runs child processes for tests and watches their lifetime. prepare builds a sorted environment
 * from the test's own plus the options' changes and resolves argv[0] on the child's PATH.
 * BackgroundProcess spawns the child with pipes or the given descriptor as its standard streams,
 * and wait() feeds input and drains output in one poll loop before reaping. run_process is
 * construction followed at once by wait().
 */
#include "support/process.hpp"

#include "sys/files.hpp"
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// Owns the strings that envp and argp point into, so it must outlive the spawn call.
struct Prepared {
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    std::vector<std::string> args;
    std::vector<char*> argp;
    std::string program;
};

void prepare(Prepared& p, const std::vector<std::string>& argv, const ProcessOptions& options) {
    // A map, so a name given twice keeps one value and the child's environment comes out sorted.
    // Example: inherited PATH=/bin plus options {HOME: "/h", CI: nullopt} gives HOME=/h and
    // PATH=/bin, with any CI removed.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    for (const auto& [name, value] : env) {
        p.env_strings.push_back(name + "=" + value);
    }
    // Pointers are taken only once each string vector is complete, since a later push_back could
    // move the strings and leave earlier pointers dangling.
    for (auto& s : p.env_strings) {
        p.envp.push_back(s.data());
    }
    p.envp.push_back(nullptr);
    p.args = argv;
    for (auto& s : p.args) {
        p.argp.push_back(s.data());
    }
    p.argp.push_back(nullptr);
    // Search PATH of the child's environment for argv[0].
    p.program = argv.at(0);
    if (p.program.find('/') == std::string::npos) {
        // With no PATH in the child's environment the default list is searched. For PATH "/a:/b"
        // and "git", "/a/git" is tried, then "/b/git"; if neither is executable, program stays
        // "git".
        std::string path = env.count("PATH") ? env["PATH"] : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find(':', start);
            if (end == std::string::npos) end = path.size();
            std::string candidate = path.substr(start, end - start) + "/" + p.program;
            if (access(candidate.c_str(), X_OK) == 0) {
                p.program = candidate;
                break;
            }
            start = end + 1;
        }
    }
}

}  // namespace

// Only '\n' and ' ' go: "abc \n\n" gives "abc", while a trailing '\r' or tab stays.
std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    return BackgroundProcess(argv, options).wait();
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : m_input(options.input) {
    Prepared prepared;
    prepare(prepared, argv, options);
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    const bool collect = options.output_fd < 0;
    const auto open_pipe = [](int (&fds)[2]) {
        const auto made = sys::make_pipe();
        if (made) {
            fds[0] = (*made)[0];
            fds[1] = (*made)[1];
        }
        return made.has_value();
    };
    // The input pipe exists only when there is input; otherwise the child reads /dev/null.
    if ((collect && (!open_pipe(out_pipe) || !open_pipe(err_pipe))) || (!m_input.empty() && !open_pipe(in_pipe))) {
        throw std::runtime_error("pipe failed");
    }
    sys::SpawnOptions spawn_options;
    if (m_input.empty()) {
        spawn_options.open(0, "/dev/null", O_RDONLY);
    } else {
        spawn_options.dup2(in_pipe[0], 0);
    }
    if (collect) {
        spawn_options.dup2(out_pipe[1], 1).dup2(err_pipe[1], 2);
    } else {
        spawn_options.dup2(options.output_fd, 1).dup2(options.output_fd, 2);
    }
    spawn_options.default_signals();
    if (!options.cwd.empty()) {
        spawn_options.chdir(options.cwd);
    }
    const auto pid = sys::spawn(prepared.program.c_str(), prepared.argp.data(), prepared.envp.data(), spawn_options);
    // The parent drops its copies of the write ends, otherwise reads in wait() would never see end
    // of file once the child exits.
    if (collect) {
        close(out_pipe[1]);
        close(err_pipe[1]);
    }
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        // Non-blocking, so wait() can write part of a large input and go back to draining output
        // instead of stalling on a full pipe.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    if (!pid) {
        if (collect) {
            close(out_pipe[0]);
            close(err_pipe[0]);
        }
        if (in_pipe[1] >= 0) close(in_pipe[1]);
        throw std::runtime_error("posix_spawn " + argv.at(0) + ": " + std::strerror(pid.error()));
    }
    m_pid = *pid;
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    m_err = err_pipe[0];
}

BackgroundProcess::~BackgroundProcess() {
    // Without a wait() the child is killed outright and reaped, retrying on EINTR, so no zombie
    // remains.
    if (!m_reaped && m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {m_in, m_out, m_err}) {
        if (fd >= 0) close(fd);
    }
}

void BackgroundProcess::signal(int signo) const {
    kill(m_pid, signo);
}

ProcessResult BackgroundProcess::wait() {
    ProcessResult result;
    std::size_t written = 0;
    char buffer[65536];
    while (m_out >= 0 || m_err >= 0 || m_in >= 0) {
        pollfd fds[3];
        int n = 0;
        if (m_out >= 0) fds[n++] = {m_out, POLLIN, 0};
        if (m_err >= 0) fds[n++] = {m_err, POLLIN, 0};
        if (m_in >= 0) fds[n++] = {m_in, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == m_in) {
                ssize_t w = write(m_in, m_input.data() + written, m_input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // Any other write error, such as the child having closed its standard input,
                // counts the input as delivered so the pipe gets closed.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = m_input.size();
                if (written >= m_input.size()) {
                    close(m_in);
                    m_in = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == m_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Reached on end of file or a read error other than EINTR or EAGAIN; the stream is
                // closed and leaves the poll set.
                int& fd = fds[i].fd == m_out ? m_out : m_err;
                close(fd);
                fd = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    // A death by signal maps to 128 + signal, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool wait_for_file(const std::filesystem::path& path, int timeout_ms) {
    // The timeout counts 10 ms sleeps, not elapsed time; an error from exists counts as not there
    // yet.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

bool process_alive(int pid) {
    // EPERM means the process exists but may not be signalled, so it counts as alive; any other
    // failure means no such process.
    if (::kill(pid, 0) != 0) {
        return errno == EPERM;
    }
    // It exists, but a zombie has exited all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (stat) {
        std::ostringstream contents;
        contents << stat.rdbuf();
        const std::string text = contents.str();
        // The state follows the command name, which is in parentheses and may contain anything.
        const auto close = text.rfind(')');
        // The state letter sits two characters past the last ')': for "42 (a) b) Z 1" it is 'Z'.
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    // Without /proc, ps says (its state column starts with Z for a zombie).
    const ProcessResult ps = run_process({"ps", "-o", "stat=", "-p", std::to_string(pid)});
    // stat= prints no header, so empty output means no such process; a 'Z' in the state column
    // means a zombie.
    return ps.status == 0 && !ps.out.empty() && ps.out.find('Z') == std::string::npos;
}

bool wait_for_exit(int pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (!process_alive(pid)) {
            return true;
        }
        usleep(5 * 1000);
    }
    return !process_alive(pid);
}

}  // namespace test_support
