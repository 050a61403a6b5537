#include "sys/windows_process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sys {
namespace {

namespace fs = std::filesystem;

// The probe (tests/support/windows_probe.cpp) is built beside the test binaries.
fs::path probe() {
    wchar_t self[MAX_PATH];
    const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, size)).parent_path() / L"frondelle_windows_probe.exe";
}

// A pipe whose write end goes to the child; reads until every holder of the write end is gone.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { ::CreatePipe(&read, &write, nullptr, 0); }
    ~Pipe() {
        close_write();
        ::CloseHandle(read);
    }
    void close_write() {
        if (write != nullptr) {
            ::CloseHandle(write);
            write = nullptr;
        }
    }
    std::string read_all() {
        close_write();
        std::string text;
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(read, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
            text.append(buffer, n);
        }
        return text;
    }
    std::string read_line() {
        std::string text;
        char c = 0;
        DWORD n = 0;
        while (::ReadFile(read, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
            text += c;
        }
        return text;
    }
};

// What the probe's "args" mode wrote: the arguments it received, in order.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
        words.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return words;
}

WindowsStart starting(const fs::path& program, std::vector<std::string> arguments, HANDLE output = nullptr) {
    WindowsStart start;
    start.program = program;
    start.arguments = std::move(arguments);
    start.output = output;
    return start;
}

std::vector<std::string> run_args(const fs::path& program, std::vector<std::string> arguments) {
    Pipe out;
    arguments.insert(arguments.begin(), "args");
    auto tree = start_process(starting(program, arguments, out.write));
    EXPECT_TRUE(tree) << (tree ? "" : tree.error());
    if (!tree) {
        return {};
    }
    const std::string text = out.read_all();
    EXPECT_EQ(tree->wait(30000), 0U);
    return split_nul(text);
}

// Arguments that the C runtime splits on, or escapes, arrive as they were given.
const std::vector<std::string> tricky = {
    "plain", "", "two words", "tab\there", "quote\"inside", "\"", "back\\slash", "trailing\\", "end \\",
    "\\\"", "a\\\\\"b", "100%", "%PATH%", "^", "a&b", "x|y", "<in>", "(p)", "!bang!",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
};

TEST(WindowsProcess, PassesArgumentsAsTheCRuntimeSplitsThem) {
    EXPECT_EQ(run_args(probe(), tricky), tricky);
}

// A program whose path no ANSI code page can write is started all the same.
TEST(WindowsProcess, StartsProgramsWhosePathIsOutsideTheCodePage) {
    const fs::path dir = fs::temp_directory_path() / L"frondelle \u03c0 \U0001F600";
    fs::create_directories(dir);
    fs::copy_file(probe(), dir / L"probe \u03c0.exe", fs::copy_options::overwrite_existing);
    const fs::path program = dir / L"probe \u03c0.exe";
    const std::vector<std::string> arguments{"\xcf\x80"};
    EXPECT_EQ(run_args(program, arguments), arguments);
    Pipe out;
    auto named = start_process(starting(program, {"name"}, out.write));
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(out.read_all(), to_utf8(program.wstring()));
    fs::remove_all(dir);
}

// A batch file runs through cmd.exe; nothing in its arguments is taken as a command, a
// redirection or a variable, and it hands them on to a program as they were given.
TEST(WindowsProcess, RunsBatchFilesWithArgumentsCmdCannotReinterpret) {
    const fs::path dir = fs::temp_directory_path() / L"frondelle batch & (^1)";
    fs::create_directories(dir);
    const fs::path script = dir / L"hand on.cmd";
    {
        std::ofstream out(script, std::ios::binary);
        out << "@\"" << probe().string() << "\" %*\r\n";
    }
    // Every tricky argument but a % or a quote after a backslash, which are refused for batch files.
    std::vector<std::string> arguments;
    for (const std::string& argument : tricky) {
        if (argument.find('%') == std::string::npos && argument.find("\\\"") == std::string::npos) {
            arguments.push_back(argument);
        }
    }
    arguments.push_back("x&echo injected>" + (dir / "injected.txt").string());
    EXPECT_EQ(run_args(script, arguments), arguments);
    EXPECT_FALSE(fs::exists(dir / "injected.txt"));

    for (const char* bad : {"two\nlines", "%PATH%"}) {
        const auto refused = start_process(starting(script, {"args", bad}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind("cannot run " + script.string() + ": a ", 0), 0U) << refused.error();
    }
    fs::remove_all(dir);
}

// Closing the tree ends what the command started too, not only the command.
TEST(WindowsProcess, ClosingTheTreeEndsEveryProcessInIt) {
    Pipe out;
    auto started = start_process(starting(probe(), {"tree"}, out.write));
    ASSERT_TRUE(started) << started.error();
    std::optional<ProcessTree> tree(std::move(*started));  // moved: the job stays open
    const DWORD grandchild = std::stoul(out.read_line());
    HANDLE handle = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(::WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    tree.reset();
    EXPECT_EQ(::WaitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    ::CloseHandle(handle);
}

TEST(WindowsProcess, ReportsExitCodesEnvironmentAndTermination) {
    auto exited = start_process(starting(probe(), {"exit", "3"}));
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ(exited->wait(30000), 3U);

    Pipe out;
    WindowsStart ask = starting(probe(), {"env", "FRONDELLE_PROBE_VALUE"}, out.write);
    ask.environment = {"FRONDELLE_PROBE_VALUE=caf\xc3\xa9", "SystemRoot=C:\\windows"};
    auto child = start_process(ask);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(out.read_all(), "caf\xc3\xa9");

    auto sleeping = start_process(starting(probe(), {"sleep"}));
    ASSERT_TRUE(sleeping) << sleeping.error();
    EXPECT_EQ(sleeping->wait(0), std::nullopt);
    sleeping->terminate(1);
    EXPECT_EQ(sleeping->wait(30000), 1U);

    const auto missing = start_process(starting(probe().parent_path() / L"no such program.exe", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("CreateProcessW failed: ", 0), 0U) << missing.error();
}

}  // namespace
}  // namespace sys
