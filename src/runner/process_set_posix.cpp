#include "runner/process_set.hpp"

#include "runner/program_lookup.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

namespace runner {

namespace {

using report::LineState;

// Wait-set tags: a chunk's pipe is 2 * slot, its exit 2 * slot + 1; these two stand apart.
constexpr std::uint64_t wake_tag = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t workers_tag = wake_tag - 1;

// Reads per wake-up and chunk, so that one chatty process cannot starve the others.
constexpr int reads_per_wake = 16;

// The process has not exited yet (it may be a zombie already, which counts as exited). Looks
// without reaping, so the pid and with it the process group id stay ours.
bool still_running(pid_t pid) {
    return !sys::has_exited(pid);
}

void signal_group(pid_t pgid, int signo) {
    // Failure (the group is already gone) is of no interest.
    ::kill(-pgid, signo);
}

struct Started {
    pid_t pid;
    util::UniqueFd output;
};

// Starts `request` with stdin from /dev/null, stdout and stderr on one pipe whose read end comes
// back (non-blocking), default signal dispositions, an empty signal mask and no other inherited
// descriptor, in a session of its own, listed with `watchdog` in `slot` by the child itself. The
// error's text is the system's ("No such file or directory") or names the call that failed.
util::Result<Started> start_process(const ChunkRequest& request, const Watchdog& watchdog, std::size_t slot) {
    if (request.argv.empty()) {
        return util::fail(util::errno_error(EINVAL));
    }
    const std::string& program = request.argv.front();
    if (program.find('/') == std::string::npos) {
        // The lookup found nothing; starting the bare word would run a file of that name in the
        // working directory, which a command search never does.
        return util::fail(util::errno_error(ENOENT));
    }

    const auto fds = sys::make_pipe();
    if (!fds) {
        return util::fail(util::system_error("failed to create pipe", fds.error()));
    }
    util::UniqueFd read_end((*fds)[0]);
    util::UniqueFd write_end((*fds)[1]);
    // Only our end: the child's stdout must stay blocking.
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        return util::fail(util::system_error("failed to create pipe", errno));
    }

    // dup2 clears close-on-exec on 1 and 2 only; every other descriptor is closed in the child
    // even if some library opened one without O_CLOEXEC, so that nothing else holds the pipe.
    // A new session, and with it a new process group: cancelling signals the command and all it
    // started, the terminal's Ctrl-C reaches us alone, and the command has no controlling
    // terminal, so one that tries to prompt on it fails at once instead of being stopped in the
    // background for good.
    sys::SpawnOptions options;
    watchdog.list_from_child(options, slot);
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
    static const std::vector<std::string> no_environment;
    std::vector<char*> argv = sys::c_strings(request.argv);
    const std::vector<char*> envp = sys::c_strings(request.environment ? *request.environment : no_environment);

    // A failed chdir or exec in the child comes back as this call's result.
    auto pid = sys::spawn(program.c_str(), argv.data(), envp.data(), options);
    if (!pid && pid.error() == ENOEXEC) {
        // An executable script without a "#!" line: run it with the shell, as a shell's own
        // command search and execvp do.
        std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), const_cast<char*>(program.c_str())};
        shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
        pid = sys::spawn("/bin/sh", shell_argv.data(), envp.data(), options);
    }
    if (!pid) {
        return util::fail(util::errno_error(pid.error()));
    }
    // Only the child may hold the write end now, so end of file means it (and anything it
    // started) is done writing.
    return Started{*pid, std::move(read_end)};
}

}  // namespace

struct ProcessSet::Completion {
    enum class Kind { Resolved, Started };
    Kind kind;
    std::size_t slot;
    std::string program;                           // Resolved
    std::optional<std::string> not_found;          // Resolved
    std::optional<util::Result<Started>> started;  // Started
};

std::size_t ProcessSet::capacity_for_descriptors() {
    // What the rest of the program may hold at once: the repository, the display, the workers'
    // and the watchdog's descriptors, with room to spare.
    constexpr rlim_t reserved = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    // Each running chunk holds two: its pipe and, on Linux, its pidfd.
    return limit.rlim_cur > reserved + 2 ? static_cast<std::size_t>((limit.rlim_cur - reserved) / 2) : 1;
}

util::Result<std::unique_ptr<ProcessSet>> ProcessSet::create(std::size_t slots, std::chrono::milliseconds grace,
                                                             std::shared_ptr<util::Spool> spool) {
    auto waits = sys::WaitSet::create();
    if (!waits) {
        return util::fail(util::system_error("failed to create wait set", waits.error()));
    }
    auto watchdog = Watchdog::start(slots);
    if (!watchdog) {
        return util::fail(watchdog.error());
    }
    auto workers = Workers::start(worker_threads);
    if (!workers) {
        return util::fail(workers.error());
    }
    if (const int error = (*waits)->add_descriptor((*workers)->fd(), workers_tag); error != 0) {
        return util::fail(util::system_error("failed to watch the workers", error));
    }
    return std::unique_ptr<ProcessSet>(
        new ProcessSet(slots, grace, std::move(*waits), std::move(*watchdog), std::move(*workers), std::move(spool)));
}

ProcessSet::ProcessSet(std::size_t slots, std::chrono::milliseconds grace, std::unique_ptr<sys::WaitSet> waits,
                       Watchdog watchdog, std::unique_ptr<Workers> workers, std::shared_ptr<util::Spool> spool)
    : m_grace(grace),
      m_spool(std::move(spool)),
      m_waits(std::move(waits)),
      m_watchdog(std::move(watchdog)),
      m_workers(std::move(workers)),
      m_chunks(slots),
      m_capacity(capacity_for_descriptors()) {}

ProcessSet::~ProcessSet() {
    // Processes that a worker started after the run stopped caring are ended like the rest.
    m_workers->stop();
    std::vector<Completion> completions;
    m_workers->take(completions);
    std::vector<std::pair<std::size_t, pid_t>> leftovers;
    for (Completion& completion : completions) {
        if (completion.kind == Completion::Kind::Started && *completion.started) {
            leftovers.emplace_back(completion.slot, (**completion.started).pid);
        }
    }
    for (std::size_t slot = 0; slot < m_chunks.size(); ++slot) {
        if (m_chunks[slot] && !m_chunks[slot]->starting) {
            leftovers.emplace_back(slot, m_chunks[slot]->pid);
        }
    }
    for (const auto& [slot, pid] : leftovers) {
        signal_group(pid, SIGKILL);
        m_waits->remove_process(pid);
        m_watchdog.forget(slot);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ProcessSet::resolve(std::size_t slot, const std::string& word, const std::filesystem::path& working_dir,
                         const std::optional<std::string>& search_path) {
    run_job(
        [slot, word, working_dir, search_path]() noexcept {
            Completion completion{
                .kind = Completion::Kind::Resolved, .slot = slot, .program = {}, .not_found = {}, .started = {}};
            try {
                completion.program = resolve_program(word, working_dir, search_path);
                if (word.find('/') == std::string::npos && completion.program == word) {
                    completion.not_found = describe_not_found(working_dir, search_path);
                }
            } catch (const std::exception&) {
                // Out of memory, in effect. A lookup that finds nothing hands the word on as it
                // stands, and starting it reports what is wrong.
                completion.program = word;
            }
            return completion;
        },
        0);
}

void ProcessSet::start(std::size_t slot, const ChunkRequest& request) {
    assert(slot < m_chunks.size() && !m_chunks[slot]);
    if (m_running >= m_capacity) {
        m_deferred.push_back({slot, request});
        return;
    }
    spawn(slot, request);
}

void ProcessSet::spawn(std::size_t slot, ChunkRequest request) {
    m_chunks[slot].emplace();
    ++m_running;
    run_job(
        [this, slot, request = std::move(request)]() noexcept {
            Completion completion{
                .kind = Completion::Kind::Started, .slot = slot, .program = {}, .not_found = {}, .started = {}};
            try {
                completion.started = start_process(request, m_watchdog, slot);
            } catch (const std::exception& error) {
                completion.started = util::fail(util::Error(error.what()));
            }
            if (!*completion.started) {
                // Named by what was started, so the note reads "failed to run <program>: <reason>".
                completion.started =
                    util::fail(util::Error(request.argv.front(), std::move(completion.started->error())));
            }
            return completion;
        },
        1);
}

void ProcessSet::run_job(std::function<Completion()> job, std::size_t own_chunks) {
    // A job while nothing else is going on runs here: there is nothing to overlap it with, and
    // handing it to a worker and back would only add two thread wake-ups, which on a loaded
    // machine cost more than the job itself. A burst of them overlaps on the workers from the
    // second on.
    const bool alone = m_posted == 0 && m_running == own_chunks;
    if (alone) {
        Completion completion = job();
        complete(completion, m_settled);
    } else {
        m_workers->post(std::move(job));
        ++m_posted;
    }
}

void ProcessSet::terminate(Chunk& chunk, Clock::time_point now) {
    chunk.cancelled = true;
    chunk.running_at_cancel = !chunk.exited && still_running(chunk.pid);
    // Also when the leader has exited: what it started may still hold the pipe. Its group id is
    // still ours, since the leader is not reaped before its chunk ends.
    signal_group(chunk.pid, SIGTERM);
    chunk.kill_at = now + m_grace;
}

void ProcessSet::terminate_all() {
    m_terminating = true;
    // Those waiting for descriptors never start: for the run they were running, and end so.
    for (Deferred& deferred : m_deferred) {
        m_settled.push_back({.kind = LaunchEvent::Kind::Ended,
                             .slot = deferred.slot,
                             .program = {},
                             .not_found = {},
                             .outcome = {LineState::CANCELLED, {}}});
    }
    m_deferred.clear();
    const Clock::time_point now = Clock::now();
    for (auto& chunk : m_chunks) {
        if (!chunk || chunk->cancelled) {
            continue;
        }
        if (chunk->starting) {
            // Terminated as soon as the worker has started it.
            chunk->cancelled = true;
            continue;
        }
        terminate(*chunk, now);
    }
}

void ProcessSet::complete(Completion& completion, std::vector<LaunchEvent>& events) {
    const std::size_t slot = completion.slot;
    if (completion.kind == Completion::Kind::Resolved) {
        events.push_back({.kind = LaunchEvent::Kind::Resolved,
                          .slot = slot,
                          .program = std::move(completion.program),
                          .not_found = std::move(completion.not_found),
                          .outcome = {}});
        return;
    }
    Chunk& chunk = *m_chunks[slot];
    util::Result<Started>& started = *completion.started;
    const auto fail = [&](std::string note) {
        m_chunks[slot].reset();
        --m_running;
        events.push_back({.kind = LaunchEvent::Kind::Ended,
                          .slot = slot,
                          .program = {},
                          .not_found = {},
                          .outcome = {LineState::FAILED, std::move(note)}});
    };
    if (!started) {
        fail(fmt::format("failed to run {}\n", started.error().to_string()));
        return;
    }
    chunk.starting = false;
    chunk.buffer = util::SpoolBuffer(m_spool);
    chunk.pid = started->pid;
    chunk.output = std::move(started->output);
    int error = m_waits->add_descriptor(chunk.output.get(), 2 * slot);
    if (error == 0) {
        error = m_waits->add_process(chunk.pid, 2 * slot + 1);
    }
    if (error != 0) {
        close_watched(chunk.output);
        m_waits->remove_process(chunk.pid);
        signal_group(chunk.pid, SIGKILL);
        m_watchdog.forget(slot);
        int status = 0;
        while (::waitpid(chunk.pid, &status, 0) < 0 && errno == EINTR) {
        }
        fail(fmt::format("failed to run: {}\n", util::system_error("failed to watch the process", error).to_string()));
        return;
    }
    if (chunk.cancelled) {
        terminate(chunk, Clock::now());
    }
}

void ProcessSet::wait(std::vector<LaunchEvent>& events, int wake_fd) {
    if (wake_fd != m_watched_wake_fd) {
        if (m_watched_wake_fd >= 0) {
            m_waits->remove_descriptor(m_watched_wake_fd);
        }
        m_watched_wake_fd = (wake_fd >= 0 && m_waits->add_descriptor(wake_fd, wake_tag) == 0) ? wake_fd : -1;
    }
    if (!m_settled.empty()) {
        events.insert(events.end(), std::make_move_iterator(m_settled.begin()),
                      std::make_move_iterator(m_settled.end()));
        m_settled.clear();
        return;
    }

    std::vector<std::uint64_t> ready;
    // An error (none is expected) makes this a turn without news; the caller comes back.
    (void)m_waits->wait(ready, timeout_ms(Clock::now()));
    std::vector<std::size_t> touched;
    for (const std::uint64_t tag : ready) {
        if (tag == wake_tag) {
            continue;  // the caller looks at what woke it
        }
        if (tag == workers_tag) {
            std::vector<Completion> completions;
            m_workers->take(completions);
            m_posted -= completions.size();
            for (Completion& completion : completions) {
                complete(completion, events);
            }
            continue;
        }
        const std::size_t slot = static_cast<std::size_t>(tag / 2);
        if (!m_chunks[slot] || m_chunks[slot]->starting) {
            continue;
        }
        if (tag % 2 == 0) {
            read_output(slot);
        } else {
            m_chunks[slot]->exited = true;  // reported once
        }
        touched.push_back(slot);
    }
    // Deadlines need a look at every chunk; ordinary turns only at the chunks that had news.
    const Clock::time_point now = Clock::now();
    if (m_terminating && timeout_ms(now) == 0) {
        for (std::size_t slot = 0; slot < m_chunks.size(); ++slot) {
            if (m_chunks[slot] && !m_chunks[slot]->starting) {
                touched.push_back(slot);
            }
        }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::size_t slot : touched) {
        if (m_chunks[slot]) {
            advance(slot, now, events);
        }
    }
    while (!m_deferred.empty() && m_running < m_capacity) {
        Deferred next = std::move(m_deferred.front());
        m_deferred.pop_front();
        spawn(next.slot, std::move(next.request));
    }
}

int ProcessSet::timeout_ms(Clock::time_point now) const {
    if (m_running == 0 || !m_terminating) {
        return -1;  // nothing to do but wait for news
    }
    std::optional<Clock::time_point> earliest;
    for (const auto& chunk : m_chunks) {
        if (!chunk || chunk->starting) {
            continue;
        }
        for (const auto& at : {chunk->kill_at, chunk->abandon_at}) {
            if (at && (!earliest || *at < *earliest)) {
                earliest = at;
            }
        }
    }
    if (!earliest) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

void ProcessSet::close_watched(util::UniqueFd& fd) {
    // Taken out of the set first: closing alone does not do it while a process being started on
    // a worker holds a copy of the descriptor (until its exec), and the set would keep reporting
    // a descriptor we no longer have.
    if (fd) {
        m_waits->remove_descriptor(fd.get());
    }
    fd.reset();
}

void ProcessSet::read_output(std::size_t slot) {
    Chunk& chunk = *m_chunks[slot];
    std::array<char, 65536> buffer;
    for (int i = 0; i < reads_per_wake && chunk.output; ++i) {
        const ssize_t n = ::read(chunk.output.get(), buffer.data(), buffer.size());
        if (n > 0) {
            chunk.buffer.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            // End of file; a read error ends the reading too, and what came so far stays.
            close_watched(chunk.output);
        }
    }
}

void ProcessSet::advance(std::size_t slot, Clock::time_point now, std::vector<LaunchEvent>& events) {
    Chunk& chunk = *m_chunks[slot];
    if (chunk.kill_at && now >= *chunk.kill_at) {
        signal_group(chunk.pid, SIGKILL);
        chunk.kill_at.reset();
        chunk.abandon_at = now + m_grace;
    }
    if (chunk.abandon_at && now >= *chunk.abandon_at) {
        if (!chunk.output) {
            chunk.abandon_at.reset();
        } else if (still_running(chunk.pid)) {
            chunk.abandon_at = now + m_grace;
        } else {
            // After a cancellation has killed the group, a process that left it (a daemon that
            // started a session of its own) may still hold the pipe; once the leader is gone it
            // is not waited for.
            close_watched(chunk.output);
            chunk.abandon_at.reset();
        }
    }
    if (chunk.exited && !chunk.output) {
        finish(slot, events);
    }
}

void ProcessSet::finish(std::size_t slot, std::vector<LaunchEvent>& events) {
    Chunk& chunk = *m_chunks[slot];
    if (chunk.cancelled) {
        // The leader is a zombie, so its group id cannot have been reused: finish off anything
        // of the group that closed the pipe but is still around.
        signal_group(chunk.pid, SIGKILL);
    }
    // Delisted while the zombie still holds the group id (see watchdog.hpp).
    m_watchdog.forget(slot);
    m_waits->remove_process(chunk.pid);
    std::optional<int> status;
    int wait_errno = 0;
    int wait_status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(chunk.pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == chunk.pid) {
        status = wait_status;
    } else {
        wait_errno = errno;
    }
    ExitNote exit = describe_exit(status, wait_errno, chunk.running_at_cancel);
    LaunchEvent event{.kind = LaunchEvent::Kind::Ended, .slot = slot, .program = {}, .not_found = {}, .outcome = {}};
    event.outcome.state = exit.state;
    event.outcome.output = std::move(chunk.buffer);
    event.outcome.output.append(exit.note);
    m_chunks[slot].reset();
    --m_running;
    events.push_back(std::move(event));
}

ExitNote describe_exit(std::optional<int> status, int wait_errno, bool running_at_cancel) {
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
        return {LineState::FAILED, fmt::format("killed by signal {} ({})\n", signo, sys::signal_description(signo))};
    }
    return {LineState::FAILED, fmt::format("exit code: {}\n", WEXITSTATUS(*status))};
}

}  // namespace runner
