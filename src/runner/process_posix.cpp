#include "runner/process.hpp"
#include "runner/program_lookup.hpp"
#include "util/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// The process has not exited yet (it may be a zombie already, which counts as exited). Looks
// without reaping, so the pid and with it the process group id stay ours.
bool still_running(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

void signal_group(pid_t pgid, int signo) {
    // Failure (the group is already gone) is of no interest.
    ::kill(-pgid, signo);
}

// A descriptor that becomes readable when the process exits; -1 on kernels without pidfd.
util::UniqueFd open_pidfd(pid_t pid) {
    return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

class SystemLauncher final : public Launcher {
public:
    std::string resolve(const std::string& word, const std::filesystem::path& working_dir,
                        const std::optional<std::string>& search_path) override {
        return resolve_program(word, working_dir, search_path);
    }

    ChunkOutcome run_chunk(const ChunkRequest& request, std::stop_token cancel) override {
        auto child = ChildProcess::start(request);
        if (!child) {
            return {report::LineState::FAILED, fmt::format("failed to run: {}\n", child.error().to_string())};
        }
        return child->collect(std::move(cancel), termination_grace);
    }
};

}  // namespace

Launcher& system_launcher() {
    static SystemLauncher launcher;
    return launcher;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_output(std::move(other.m_output)), m_reaped(other.m_reaped) {}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
        signal_group(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

util::Result<ChildProcess> ChildProcess::start(const ChunkRequest& request) {
    if (request.argv.empty()) {
        return util::fail(util::errno_error(EINVAL));
    }
    const std::string& program = request.argv.front();
    if (program.find('/') == std::string::npos) {
        // The lookup found nothing; starting the bare word would run a file of that name in the
        // working directory, which a command search never does.
        return util::fail(util::errno_error(ENOENT));
    }

    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return util::fail(util::system_error("failed to create pipe", errno));
    }
    util::UniqueFd read_end(fds[0]);
    util::UniqueFd write_end(fds[1]);

    // dup2 clears close-on-exec on 1 and 2 only; every other descriptor is closed in the child
    // even if some library opened one without O_CLOEXEC, so that nothing else holds the pipe.
    // A new session, and with it a new process group: cancelling signals the command and all it
    // started, the terminal's Ctrl-C reaches us alone, and the command has no controlling
    // terminal, so one that tries to prompt on it fails at once instead of being stopped in the
    // background for good.
    util::SpawnOptions options;
    options.open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .dup2(write_end.get(), STDOUT_FILENO)
        .dup2(write_end.get(), STDERR_FILENO)
        .chdir(request.working_dir)
        .close_from(STDERR_FILENO + 1)
        .new_session()
        .default_signals();
    if (options.error() != 0) {
        return util::fail(util::system_error("failed to prepare process start", options.error()));
    }
    std::vector<char*> argv = util::c_strings(request.argv);
    const std::vector<char*> envp = util::c_strings(request.environment);

    // glibc reports a failed chdir or exec in the child as this call's result.
    auto pid = util::spawn(program.c_str(), argv.data(), envp.data(), options);
    if (!pid && pid.error() == ENOEXEC) {
        // An executable script without a "#!" line: run it with the shell, as a shell's own
        // command search and execvp do.
        std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), const_cast<char*>(program.c_str())};
        shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
        pid = util::spawn("/bin/sh", shell_argv.data(), envp.data(), options);
    }
    if (!pid) {
        return util::fail(util::errno_error(pid.error()));
    }
    // Only the child may hold the write end now, so end of file means it (and anything it
    // started) is done writing.
    write_end.reset();
    return ChildProcess(*pid, std::move(read_end));
}

ChunkOutcome ChildProcess::collect(std::stop_token cancel, std::chrono::milliseconds grace) {
    ChunkOutcome outcome;
    // Cancellation wakes the poll below through this counter; the callback runs on whichever
    // thread requests the stop and does nothing but write to it.
    util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    if (wake) {
        on_cancel.emplace(cancel, [fd = wake.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        });
    }
    const util::UniqueFd pidfd = open_pidfd(m_pid);

    bool output_done = false;
    bool cancelled = false;
    bool running_at_cancel = false;
    bool kill_pending = false;
    Clock::time_point kill_at{};
    // After a cancellation has killed the group, a process that left it (a daemon that started a
    // session of its own) may still hold the pipe; once the leader is gone it is not waited for.
    bool abandon_pending = false;
    Clock::time_point abandon_at{};
    std::optional<int> status;
    int wait_errno = 0;
    std::array<char, 65536> buffer{};

    for (;;) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int pipe_slot = -1;
        int exit_slot = -1;
        int wake_slot = -1;
        if (!output_done) {
            pipe_slot = static_cast<int>(count);
            fds[count++] = {m_output.get(), POLLIN, 0};
        } else if (pidfd) {
            exit_slot = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }
        if (!cancelled && wake) {
            wake_slot = static_cast<int>(count);
            fds[count++] = {wake.get(), POLLIN, 0};
        }
        int timeout = -1;
        if (output_done && !pidfd) {
            timeout = 20;  // no pidfd on this kernel: look for the exit now and then
        }
        const auto limit_timeout = [&](Clock::time_point at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
            const int left_ms = static_cast<int>(std::max<long long>(left, 0));
            timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
        };
        if (kill_pending) {
            limit_timeout(kill_at);
        }
        if (abandon_pending && !output_done) {
            limit_timeout(abandon_at);
        }
        if (!wake && !cancelled && cancel.stop_requested()) {
            timeout = 0;  // no wake descriptor: notice the stop on the next turn
        } else if (!wake && !cancelled && (timeout < 0 || timeout > 50)) {
            timeout = 50;
        }

        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0 && errno != EINTR) {
            wait_errno = errno;
            break;
        }
        const auto is_ready = [&](int slot) {
            return ready > 0 && slot >= 0 && (fds[static_cast<std::size_t>(slot)].revents != 0);
        };

        // 1. Output, until end of file. A read error ends the reading; what came so far stays.
        if (is_ready(pipe_slot)) {
            const ssize_t n = ::read(m_output.get(), buffer.data(), buffer.size());
            if (n > 0) {
                outcome.output.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                output_done = true;
                m_output.reset();
            }
        }
        // 2. Exit, once the output is complete.
        if (output_done && (is_ready(exit_slot) || !pidfd) && !still_running(m_pid)) {
            if (cancelled) {
                // The leader is a zombie, so its group id cannot have been reused: finish off
                // anything of the group that closed the pipe but is still around.
                signal_group(m_pid, SIGKILL);
            }
            int wait_status = 0;
            pid_t waited = -1;
            while ((waited = ::waitpid(m_pid, &wait_status, 0)) < 0 && errno == EINTR) {
            }
            m_reaped = true;
            if (waited == m_pid) {
                status = wait_status;
            } else {
                wait_errno = errno;
            }
            break;
        }
        // 3. Cancellation, once.
        if (!cancelled && (is_ready(wake_slot) || (!wake && cancel.stop_requested()))) {
            cancelled = true;
            running_at_cancel = still_running(m_pid);
            signal_group(m_pid, SIGTERM);
            kill_pending = true;
            kill_at = Clock::now() + grace;
        }
        if (kill_pending && Clock::now() >= kill_at) {
            signal_group(m_pid, SIGKILL);
            kill_pending = false;
            abandon_pending = true;
            abandon_at = Clock::now() + grace;
        }
        if (abandon_pending && !output_done && Clock::now() >= abandon_at) {
            if (still_running(m_pid)) {
                abandon_at = Clock::now() + grace;
            } else {
                output_done = true;
                m_output.reset();
            }
        }
    }
    if (!m_reaped) {
        // poll itself failed: make sure the group is gone and the leader reaped.
        signal_group(m_pid, SIGKILL);
        int wait_status = 0;
        while (::waitpid(m_pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        running_at_cancel = running_at_cancel || cancelled;
    }
    ExitNote exit = describe_exit(status, wait_errno, running_at_cancel);
    outcome.state = exit.state;
    outcome.output += exit.note;
    return outcome;
}

ExitNote describe_exit(std::optional<int> status, int wait_errno, bool running_at_cancel) {
    using report::LineState;
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        return {LineState::COMPLETED, {}};
    }
    if (running_at_cancel) {
        return {LineState::CANCELLED, {}};
    }
    if (!status) {
        return {LineState::FAILED, fmt::format("failed to run: {}\n", std::strerror(wait_errno))};
    }
    if (WIFSIGNALED(*status)) {
        const int signo = WTERMSIG(*status);
        const char* description = ::sigdescr_np(signo);
        return {LineState::FAILED,
                fmt::format("killed by signal {} ({})\n", signo, description != nullptr ? description : "unknown signal")};
    }
    return {LineState::FAILED, fmt::format("exit code: {}\n", WEXITSTATUS(*status))};
}

}  // namespace runner
