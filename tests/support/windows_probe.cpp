// A program for the tests of process starts on Windows, which run it and check what it says about
// the process it runs in:
//   windows_probe args ...     writes each argument as it reached wmain, in UTF-8, each followed
//                              by a NUL, to standard output
//   windows_probe name         writes its own argv[0], in UTF-8
//   windows_probe env NAME     writes the value of the environment variable NAME
//   windows_probe tree         starts a copy of itself that sleeps (inheriting nothing), writes
//                              that copy's process id and a line feed, then sleeps itself
//   windows_probe sleep        sleeps for a minute
//   windows_probe exit CODE    exits with CODE
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void write_out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.pop_back();  // the terminating NUL
    return narrow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            out += utf8(argv[i]);
            out += '\0';
        }
        write_out(out);
        return 0;
    }
    if (mode == L"name") {
        write_out(utf8(argv[0]));
        return 0;
    }
    if (mode == L"env" && argc > 2) {
        const wchar_t* value = _wgetenv(argv[2]);
        write_out(value != nullptr ? utf8(value) : std::string("(unset)"));
        return 0;
    }
    if (mode == L"tree") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW info{};
        info.cb = sizeof(info);
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &child)) {
            return 2;
        }
        write_out(std::to_string(child.dwProcessId) + "\n");
        Sleep(60000);
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(60000);
        return 0;
    }
    if (mode == L"exit" && argc > 2) {
        return _wtoi(argv[2]);
    }
    return 2;
}
