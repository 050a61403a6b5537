#include "util/spawn.hpp"

#include "support/temp_repo.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace util {
namespace {

namespace fs = std::filesystem;

std::string read_at(int fd, off_t offset, std::size_t size) {
    std::string text(size, '\0');
    const ssize_t n = ::pread(fd, text.data(), size, offset);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// A record as the child writes it: right-aligned in 11 characters and a newline.
std::string fmt_pid(pid_t pid) {
    std::string number = std::to_string(pid);
    return std::string(11 - number.size(), ' ') + number + "\n";
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child lists itself before the program runs: when spawn returns, the record holds the pid
// that is also the new session's process group; a start that fails leaves 0 there.
TEST(Spawn, TheChildRecordsItsOwnPidBeforeTheProgramRuns) {
    UniqueFd record(::memfd_create("spawn-test", MFD_CLOEXEC));
    ASSERT_TRUE(record);
    const std::string blank(24, 'x');
    ASSERT_EQ(::pwrite(record.get(), blank.data(), blank.size(), 0), 24);

    const std::vector<std::string> args{"sh", "-c", "sleep 5"};
    SpawnOptions options;
    options.new_session().record_pid(record.get(), 12, 12).close_from(3);
    const auto pid = spawn("/bin/sh", c_strings(args).data(), environ, options);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(read_at(record.get(), 0, 12), std::string(12, 'x'));  // nothing outside its place
    EXPECT_EQ(read_at(record.get(), 12, 12), fmt_pid(*pid));
    EXPECT_EQ(::getpgid(*pid), *pid);
    EXPECT_EQ(::getsid(*pid), *pid);
    ::kill(*pid, SIGKILL);
    wait_status(*pid);

    struct Case {
        const char* name;
        const char* program;
        const char* dir;
        int error;
    };
    test_support::TempDir dir;
    const fs::path script = dir.path() / "not-a-program";
    std::ofstream(script) << "\x7f" << "ELF garbage";
    fs::permissions(script, fs::perms::owner_all);
    const Case cases[] = {
        {"missing program", "/nonexistent/program", "/", ENOENT},
        {"missing directory", "/bin/true", "/nonexistent", ENOENT},
        {"not a program", script.c_str(), "/", ENOEXEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions failing;
        failing.new_session().record_pid(record.get(), 12, 12).chdir(c.dir).close_from(3);
        const std::vector<std::string> none{c.program};
        const auto started = spawn(c.program, c_strings(none).data(), environ, failing);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(read_at(record.get(), 12, 12), "          0\n");
    }
}

// The recipe's steps happen in the child in their order, and nothing of ours leaks into it: our
// ignored and blocked signals, descriptors beyond the chosen ones, our working directory.
TEST(Spawn, TheChildGetsExactlyTheRecipe) {
    test_support::TempDir dir;
    const fs::path out = dir.path() / "out";
    std::array<int, 2> leak{};
    ASSERT_EQ(::pipe(leak.data()), 0);  // without close-on-exec, as a careless library would
    UniqueFd leak_read(leak[0]);
    UniqueFd leak_write(leak[1]);

    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    // The two signals glibc keeps for itself, ignored as a parent that bypasses glibc may leave
    // them: the program must not inherit that either.
    constexpr std::array<int, 2> internal_signals{32, 33};
    std::array<std::array<unsigned long, 8>, 2> saved_internal{};
    for (std::size_t i = 0; i < internal_signals.size(); ++i) {
        std::array<unsigned long, 8> ignore_internal{};
        ignore_internal[0] = reinterpret_cast<unsigned long>(SIG_IGN);
        ::syscall(SYS_rt_sigaction, internal_signals[i], ignore_internal.data(), saved_internal[i].data(),
                  sizeof(std::uint64_t));
    }
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    const std::string script =
        "pwd; readlink /proc/self/fd/0; "
        "for fd in 3 4 5 6 7 8 9 " + std::to_string(leak[0]) + " " + std::to_string(leak[1]) +
        "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; "
        // Read by the shell itself: a command it started would race with the shell blocking
        // every signal around its own vfork.
        "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key $value\";; esac; "
        "done < /proc/$$/status";
    const std::vector<std::string> args{"sh", "-c", script};
    UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    SpawnOptions options;
    options.open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .dup2(file.get(), STDOUT_FILENO)
        .chdir(dir.path())
        .close_from(3)
        .new_session()
        .default_signals();
    const auto pid = spawn("/bin/sh", c_strings(args).data(), environ, options);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
    for (std::size_t i = 0; i < internal_signals.size(); ++i) {
        ::syscall(SYS_rt_sigaction, internal_signals[i], saved_internal[i].data(), nullptr, sizeof(std::uint64_t));
    }
    ASSERT_TRUE(pid) << pid.error();
    const int status = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(out), fs::canonical(dir.path()).string() + "\n/dev/null\n" +
                              "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

}  // namespace
}  // namespace util
