#pragma once

// Starting processes on Windows: each command in a job object of its own, so that ending the job
// ends the command and every process it started. Built only for Windows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// What a start needs. Handles are Windows HANDLEs (void* here, so that this header needs no
// <windows.h>); the child gets copies of these three and of nothing else we hold.
struct WindowsStart {
    // The program's path, already found (no search is made); a .bat or .cmd file is run by
    // cmd.exe, with its arguments escaped for it (or refused, see batch_command_line).
    std::filesystem::path program;
    std::vector<std::string> arguments;  // UTF-8, after the program's own name
    std::filesystem::path directory;     // empty: ours
    // NAME=value entries, UTF-8; nullopt: ours.
    std::optional<std::vector<std::string>> environment;
    void* input = nullptr;  // null: the child gets none
    void* output = nullptr;
    void* error = nullptr;
};

// A started process in a job object of its own. The job ends every process in it when its last
// handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), so that a tree is never left behind, even
// when we are killed ourselves. Move-only.
class ProcessTree {
public:
    ProcessTree(ProcessTree&& other) noexcept;
    ProcessTree& operator=(ProcessTree&& other) noexcept;
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;
    // Closes the job, which ends whatever still runs in it.
    ~ProcessTree();

    // The process's handle, signalled when it has exited.
    void* process() const { return m_process; }
    std::uint32_t id() const { return m_id; }
    // Ends every process in the job with `exit_code`.
    void terminate(std::uint32_t exit_code) const;
    // Waits at most `timeout_ms` (-1: no limit) for the process to exit; its exit code, or
    // nullopt while it runs.
    std::optional<std::uint32_t> wait(int timeout_ms) const;

private:
    friend std::expected<ProcessTree, std::string> start_process(const WindowsStart& start);
    ProcessTree(void* job, void* process, std::uint32_t id) : m_job(job), m_process(process), m_id(id) {}
    void close();

    void* m_job = nullptr;
    void* m_process = nullptr;
    std::uint32_t m_id = 0;
};

// Starts `start.program` suspended, puts it in a new job and only then lets it run, so that
// nothing it starts can escape the job. Returns why it could not, with the call that failed.
std::expected<ProcessTree, std::string> start_process(const WindowsStart& start);

// The UTF-16 form of UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::wstring> to_utf16(std::string_view text);
// The UTF-8 form of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string to_utf8(std::wstring_view text);

// The words of a Windows error code (GetLastError), without the line break Windows ends them with.
std::string windows_error_text(std::uint32_t code);

}  // namespace sys
