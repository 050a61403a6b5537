#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sys {

// How a process is to be started: the steps its child carries out between the fork and the exec,
// in the order given. Each call records a step; the first one that cannot be recorded is
// remembered and reported by spawn(), so that a caller states the whole recipe and checks once.
class SpawnOptions {
public:
    // Opens `path` with `flags` as the child's descriptor `fd`.
    SpawnOptions& open(int fd, const char* path, int flags);
    // The child's descriptor `to` becomes a copy of our `from` (close-on-exec cleared on it).
    SpawnOptions& dup2(int from, int to);
    SpawnOptions& chdir(const std::filesystem::path& dir);
    // Closes every descriptor from `lowest` on in the child, also those some library opened
    // without close-on-exec, so that nothing but the chosen ones reaches it. Only descriptors
    // that are open are closed, however high the limit on them: with close_range or closefrom
    // where the kernel has one, else from a list of the open ones taken just before the start.
    SpawnOptions& close_from(int lowest);
    // A session of its own, and with it a process group of its own and no controlling terminal.
    SpawnOptions& new_session();
    // Every signal at its default action and none blocked: what we ignore (SIGPIPE) or block
    // must not carry over into the programs we start.
    SpawnOptions& default_signals();
    // Before any other step (but after the new session), the child itself writes its pid to `fd`
    // at `offset`: the decimal number right-aligned in `width - 1` characters and a newline. A
    // child whose start fails overwrites it with 0 before it ends. Written from the child, the
    // pid is on record before the program runs, however early the one who started it dies; the
    // record is the child's process group id too when it has a session of its own.
    SpawnOptions& record_pid(int fd, off_t offset, std::size_t width);

    // The error number of the first call above that failed; 0 when all succeeded.
    int error() const { return m_error; }

    struct Step {
        enum class Kind { Open, Dup2, Chdir, CloseFrom };
        Kind kind;
        int fd;
        int other;  // Dup2: the source; Open: the flags
        std::string path;
    };
    const std::vector<Step>& steps() const { return m_steps; }
    bool session() const { return m_session; }
    bool signals_reset() const { return m_default_signals; }
    int record_fd() const { return m_record_fd; }
    off_t record_offset() const { return m_record_offset; }
    std::size_t record_width() const { return m_record_width; }

private:
    void add(Step step);

    std::vector<Step> m_steps;
    bool m_session = false;
    bool m_default_signals = false;
    int m_record_fd = -1;
    off_t m_record_offset = 0;
    std::size_t m_record_width = 0;
    int m_error = 0;
};

// Whether a start resets also the signals that the C library keeps for itself (glibc's two
// lowest real-time signals) when an ignoring parent left them ignored; only a start that goes
// around the library can.
bool resets_reserved_signals();

// A NUL-terminated array of pointers to `strings`, as argv and envp want them. Valid while
// `strings` lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Starts `program` (a path; no search) with `argv` and `envp` as `options` say. Returns the pid
// once the child runs the program, or the error number of the step or the exec that failed (the
// child is reaped then). The child shares our memory until its exec (clone with CLONE_VM on
// Linux, vfork elsewhere), so nothing is copied and the call returns only once the program runs:
// a pid recorded from the child is on record before the call returns.
//
// Safe to call from several threads at once. Every signal is blocked in the calling thread for
// the moment of the start.
std::expected<pid_t, int> spawn(const char* program, char* const* argv, char* const* envp,
                                const SpawnOptions& options);

}  // namespace sys
