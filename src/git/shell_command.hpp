#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// Running the shell commands that git configuration names (filter and merge drivers) the way
// git runs them: `/bin/sh -c <command>` with its standard streams on files, never pipes, so a
// command that reads slowly or writes a lot cannot deadlock against us.
namespace git::shell {

// How a command ended.
struct Exit {
    int code = 0;    // exit code when `signal` is 0
    int signal = 0;  // the signal that killed it, or 0

    bool success() const { return signal == 0 && code == 0; }
    // The shell's own "could not run": 126 (not executable) or 127 (not found).
    bool not_runnable() const { return signal == 0 && (code == 126 || code == 127); }
    // "exit code 1", "killed by signal 9"
    std::string describe() const;
};

// Runs `/bin/sh -c command` in `cwd` (the current directory when empty) with the given
// descriptors as its standard input, output and error, and waits for it. Fails only when the
// process cannot be started.
util::Result<Exit> run(const std::string& command, const std::filesystem::path& cwd, int stdin_fd, int stdout_fd,
                       int stderr_fd);

// A read-write temporary file that has no name any more: it vanishes with its descriptor.
util::Result<util::UniqueFd> unlinked_temp_file();

// Writes all of `data` at the current position.
util::Result<void> write_all(int fd, std::string_view data);

// Everything from offset 0 to the end of the file.
util::Result<std::string> read_all(int fd);

// The last non-empty line of what a command wrote, trimmed and bounded, for an error message.
std::string last_line(std::string_view output);

}  // namespace git::shell
