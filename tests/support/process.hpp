#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int status = -1;          // exit code, or 128 + signal number
    std::string out;          // standard output
    std::string err;          // standard error
};

struct ProcessOptions {
    std::filesystem::path cwd;
    // Variables set (value) or removed (nullopt) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;        // written to standard input
    // When set, standard output and error go to this descriptor (a terminal, say) instead of
    // being collected.
    int output_fd = -1;
};

// `text` without the line feeds and spaces at its end: a command's one line of output.
std::string trim_end(std::string text);

// Runs `argv` (argv[0] searched on PATH) and collects its output and exit status.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace test_support

namespace test_support {

// A process running in the background while the test goes on; wait() feeds it the options'
// input, collects its output and reaps it. The destructor kills and reaps it if the test did not.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return m_pid; }
    void signal(int signo) const;
    // Waits for the exit and returns status and output.
    ProcessResult wait();

private:
    std::string m_input;
    int m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_reaped = false;
};

// Waits until `path` exists, up to `timeout_ms`; true when it appeared. For synchronising with a
// child that announces a step by creating a file, not for measuring time.
bool wait_for_file(const std::filesystem::path& path, int timeout_ms = 20000);

// True while `pid` names a process that has not exited. A zombie counts as exited: an orphan
// waits for its reaper, which in a container may never come.
bool process_alive(int pid);

// Waits until `pid` has exited, up to `timeout_ms`; true when it has.
bool wait_for_exit(int pid, int timeout_ms = 20000);

}  // namespace test_support
