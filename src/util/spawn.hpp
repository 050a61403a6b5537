#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace util {

// How a process is to be started with posix_spawn: the owner of its attribute and file-action
// objects, which must be destroyed on every path. Each call records what the child should do;
// the first call that fails is remembered and reported by spawn(), so that a caller states the
// whole recipe and checks once.
class SpawnOptions {
public:
    SpawnOptions();
    ~SpawnOptions();
    SpawnOptions(const SpawnOptions&) = delete;
    SpawnOptions& operator=(const SpawnOptions&) = delete;

    // Opens `path` with `flags` as the child's descriptor `fd`.
    SpawnOptions& open(int fd, const char* path, int flags);
    // The child's descriptor `to` becomes a copy of our `from` (close-on-exec cleared on it).
    SpawnOptions& dup2(int from, int to);
    SpawnOptions& chdir(const std::filesystem::path& dir);
    // Closes every descriptor from `lowest` on in the child, also those some library opened
    // without close-on-exec, so that nothing but the chosen ones reaches it.
    SpawnOptions& close_from(int lowest);
    // A session of its own, and with it a process group of its own and no controlling terminal.
    SpawnOptions& new_session();
    // Every signal at its default action and none blocked: what we ignore (SIGPIPE) or block
    // must not carry over into the programs we start.
    SpawnOptions& default_signals();

    // The error number of the first call above that failed; 0 when all succeeded.
    int error() const { return m_error; }

    const posix_spawnattr_t* attributes() const { return &m_attributes; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }

private:
    void note(int rc);

    posix_spawnattr_t m_attributes{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attributes_ok = false;
    bool m_actions_ok = false;
    short m_flags = 0;
    int m_error = 0;
};

// A NUL-terminated array of pointers to `strings`, as argv and envp want them. Valid while
// `strings` lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Starts `program` (a path; no search) with `argv` and `envp` as `options` say. Returns the pid,
// or the error number: glibc reports a failed exec or chdir in the child here too.
std::expected<pid_t, int> spawn(const char* program, char* const* argv, char* const* envp,
                                const SpawnOptions& options);

}  // namespace util
