/*
 * Starts a Windows process from a WindowsStart. It builds a UTF-16 command line, run through the
 * system directory's cmd.exe for .bat and .cmd files, and an environment block. The three standard
 * handles are copied as inheritable and named in an attribute list. The process is then created
 * suspended, put in a fresh kill-on-close job and resumed. ProcessTree owns the job and process
 * handles from then on, and the UTF-8/UTF-16 converters and error-text helper serve both the start
 * and its messages.
 */
#include "sys/windows_process.hpp"

#include "sys/windows_command_line.hpp"

#include <windows.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace sys {

namespace {

// Reads GetLastError before anything else runs, so it must be called straight after the failing
// call; the last two error paths capture its text before terminating anything.
std::string failure(const char* call) {
    const DWORD code = ::GetLastError();
    return std::string(call) + " failed: " + windows_error_text(code);
}

// cmd.exe from the system directory, never one found on PATH or in the current directory.
std::expected<std::wstring, std::string> command_interpreter() {
    std::array<wchar_t, MAX_PATH> buffer{};
    const UINT size = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // A result as large as the buffer is the size it would need, not a path, so a system directory
    // that does not fit in MAX_PATH is refused too.
    if (size == 0 || size >= buffer.size()) {
        return std::unexpected(failure("GetSystemDirectoryW"));
    }
    return std::wstring(buffer.data(), size) + L"\\cmd.exe";
}

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) {
            ::CloseHandle(value);
        }
    }
    HANDLE release() { return std::exchange(value, nullptr); }
};

// An inheritable copy of `handle`, so that only the copies are handed to the child, through the
// attribute list that names them; our own handles stay as they are.
std::expected<void, std::string> inheritable_copy(HANDLE handle, Handle& copy) {
    // A null standard handle leaves the copy null; the caller then keeps it out of the inherited
    // list.
    if (handle == nullptr) {
        return {};
    }
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy.value, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        copy.value = nullptr;
        return std::unexpected(failure("DuplicateHandle"));
    }
    return {};
}

}  // namespace

std::optional<std::wstring> to_utf16(std::string_view text) {
    // Handled first because a size of 0 below means failure: with MB_ERR_INVALID_CHARS, invalid
    // UTF-8 makes the measuring call return 0, giving nullopt.
    if (text.empty()) {
        return std::wstring();
    }
    // The first call only measures; for example the two bytes of π give 1 wide character, which
    // sizes the string the second call fills.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                              nullptr);
    }
    return narrow;
}

std::string windows_error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer it allocated into buffer,
    // hence the cast of &buffer and the LocalFree below.
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (size > 0 && buffer != nullptr) {
        text = to_utf8(std::wstring_view(buffer, size));
    }
    ::LocalFree(buffer);
    // Strips the trailing period, spaces and line break, so "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    return text;
}

// The source is left with null handles, so its destructor closes nothing and only this tree owns
// the job.
ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : m_job(std::exchange(other.m_job, nullptr)),
      m_process(std::exchange(other.m_process, nullptr)),
      m_id(other.m_id) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
    // Without this check a self-move would close its own handles and keep the closed values.
    if (this != &other) {
        close();
        m_job = std::exchange(other.m_job, nullptr);
        m_process = std::exchange(other.m_process, nullptr);
        m_id = other.m_id;
    }
    return *this;
}

ProcessTree::~ProcessTree() { close(); }

void ProcessTree::close() {
    // The job closes first; with kill-on-close, that ends every process still in it, the started
    // process included.
    if (m_job != nullptr) {
        ::CloseHandle(m_job);
        m_job = nullptr;
    }
    if (m_process != nullptr) {
        ::CloseHandle(m_process);
        m_process = nullptr;
    }
}

void ProcessTree::terminate(std::uint32_t exit_code) const {
    if (m_job != nullptr) {
        ::TerminateJobObject(m_job, exit_code);
    }
}

std::optional<std::uint32_t> ProcessTree::wait(int timeout_ms) const {
    // A negative timeout waits forever. A timeout, a failed wait or an unreadable exit code all
    // give nullopt, so wait(0) on a running process returns nullopt.
    const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (::WaitForSingleObject(m_process, limit) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_process, &code)) {
        return std::nullopt;
    }
    return code;
}

std::expected<ProcessTree, std::string> start_process(const WindowsStart& start) {
    // UTF-8 whatever the C++ library's narrow encoding of paths is (MSVC's is the ANSI code page,
    // which cannot hold every name).
    const std::string program = to_utf8(start.program.wstring());
    std::wstring application;
    std::string line;
    // Chosen on the UTF-8 name, so C:\dir\Run.CMD goes through cmd.exe and x.bat.exe does not.
    if (is_batch_file(program)) {
        auto interpreter = command_interpreter();
        if (!interpreter) {
            return std::unexpected(interpreter.error());
        }
        auto arguments = batch_command_line(program, start.arguments);
        if (!arguments) {
            return std::unexpected("cannot run " + program + ": " + arguments.error());
        }
        // The full system path is the application, so no search can pick another cmd.exe; the
        // command line only needs cmd.exe as its first word.
        application = *interpreter;
        // No AutoRun commands (/d), the usual command extensions whatever the registry says
        // (/e:on), no delayed expansion of !name! (/v:off), and the outer quotes stripped as they
        // are (/s).
        line = "cmd.exe /d /e:on /v:off /s /c " + *arguments;
    } else {
        auto command = windows_command_line(program, start.arguments);
        if (!command) {
            return std::unexpected("cannot run " + program + ": " + command.error());
        }
        application = start.program.wstring();
        line = std::move(*command);
    }
    auto wide_line = to_utf16(line);
    if (!wide_line) {
        return std::unexpected("cannot run " + program + ": an argument is not valid UTF-8");
    }

    std::wstring environment;
    // The block is each entry followed by a NUL, then one more NUL: {"A=1"} becomes A=1, NUL, NUL.
    // An empty list gets two NULs so the block is still terminated; nullopt passes no block, so
    // the child gets ours.
    if (start.environment) {
        for (const std::string& entry : *start.environment) {
            auto wide = to_utf16(entry);
            if (!wide) {
                return std::unexpected("cannot run " + program + ": an environment variable is not valid UTF-8");
            }
            environment += *wide;
            environment += L'\0';
        }
        if (environment.empty()) {
            environment += L'\0';
        }
        environment += L'\0';
    }

    // Only the copies made here are inherited, each once (the list must not name one twice).
    std::array<Handle, 3> copies;
    // Index order matches copies and the standard handle fields below: input, output, error.
    const std::array<HANDLE, 3> given{start.input, start.output, start.error};
    std::vector<HANDLE> inherited;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (auto copied = inheritable_copy(given[i], copies[i]); !copied) {
            return std::unexpected(copied.error());
        }
        if (copies[i].value != nullptr) {
            inherited.push_back(copies[i].value);
        }
    }

    SIZE_T attributes_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    std::vector<unsigned char> attributes_memory(attributes_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
        return std::unexpected(failure("InitializeProcThreadAttributeList"));
    }
    struct AttributesOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributesOwner() { ::DeleteProcThreadAttributeList(list); }
    } attributes_owner{attributes};
    // An empty list gets no handle attribute, and CreateProcessW then gets FALSE for inheritance,
    // so the child inherits nothing.
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return std::unexpected(failure("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    // All three standard handles come from the fields below, null ones included.
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = copies[0].value;
    info.StartupInfo.hStdOutput = copies[1].value;
    info.StartupInfo.hStdError = copies[2].value;
    info.lpAttributeList = attributes;

    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.value == nullptr) {
        return std::unexpected(failure("CreateJobObjectW"));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Kill-on-close: when the last handle to the job closes, every process still in it ends.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        return std::unexpected(failure("SetInformationJobObject"));
    }

    const std::wstring directory = start.directory.empty() ? std::wstring() : start.directory.wstring();
    PROCESS_INFORMATION process{};
    // Created suspended, so the child runs no code before it is in the job; the command line goes
    // as a writable buffer, since CreateProcessW may change it.
    if (!::CreateProcessW(application.c_str(), wide_line->data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                          start.environment ? environment.data() : nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &process)) {
        return std::unexpected(failure("CreateProcessW"));
    }
    Handle thread(process.hThread);
    Handle child(process.hProcess);
    // The suspended child is terminated so that it never runs outside a job; the job handle then
    // closes on return.
    if (!::AssignProcessToJobObject(job.value, child.value)) {
        std::string why = failure("AssignProcessToJobObject");
        ::TerminateProcess(child.value, 1);
        return std::unexpected(why);
    }
    // ResumeThread reports failure as (DWORD)-1; ending the job then ends the still suspended
    // child.
    if (::ResumeThread(thread.value) == static_cast<DWORD>(-1)) {
        std::string why = failure("ResumeThread");
        ::TerminateJobObject(job.value, 1);
        return std::unexpected(why);
    }
    // Ownership of the job and process passes to the tree; the thread handle closes here.
    return ProcessTree(job.release(), child.release(), process.dwProcessId);
}

}  // namespace sys
