#include "sys/spawn.hpp"

#include "support/probe.hpp"
#include "support/temp_repo.hpp"
#include "sys/files.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sys {
namespace {

namespace fs = std::filesystem;
using util::UniqueFd;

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

// Runs the probe with its output into a file and then the steps `recipe` adds, and returns what
// it said.
std::map<std::string, std::string> probe(const std::function<void(SpawnOptions&)>& recipe, const fs::path& dir) {
    const fs::path out = dir / "probe.out";
    UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(file);
    SpawnOptions options;
    options.dup2(file.get(), STDOUT_FILENO);
    recipe(options);
    const std::vector<std::string> args{test_support::probe_program()};
    const auto pid = spawn(args[0].c_str(), c_strings(args).data(), environ, options);
    EXPECT_TRUE(pid) << pid.error();
    if (!pid) {
        return {};
    }
    const int status = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return test_support::parse_probe(slurp(out));
}

// The child lists itself before the program runs: when spawn returns, the record holds the pid
// that is also the new session's process group; a start that fails leaves 0 there.
TEST(Spawn, TheChildRecordsItsOwnPidBeforeTheProgramRuns) {
    const auto file = anonymous_file("spawn-test");
    ASSERT_TRUE(file) << file.error();
    UniqueFd record(*file);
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
    std::array<int, 2> leak{};
    ASSERT_EQ(::pipe(leak.data()), 0);  // without close-on-exec, as a careless library would
    UniqueFd leak_read(leak[0]);
    UniqueFd leak_write(leak[1]);

    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
#if defined(__linux__)
    // The two signals glibc keeps for itself, ignored as a parent that bypasses glibc may leave
    // them: the program must not inherit that either, where the start can help it.
    constexpr std::array<int, 2> internal_signals{32, 33};
    std::array<std::array<unsigned long, 8>, 2> saved_internal{};
    for (std::size_t i = 0; i < internal_signals.size(); ++i) {
        std::array<unsigned long, 8> ignore_internal{};
        ignore_internal[0] = reinterpret_cast<unsigned long>(SIG_IGN);
        ::syscall(SYS_rt_sigaction, internal_signals[i], ignore_internal.data(), saved_internal[i].data(),
                  sizeof(std::uint64_t));
    }
#endif
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    const auto seen = probe(
        [&](SpawnOptions& options) {
            options.open(STDIN_FILENO, "/dev/null", O_RDONLY).chdir(dir.path()).close_from(3).new_session()
                .default_signals();
        },
        dir.path());

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
#if defined(__linux__)
    for (std::size_t i = 0; i < internal_signals.size(); ++i) {
        ::syscall(SYS_rt_sigaction, internal_signals[i], saved_internal[i].data(), nullptr, sizeof(std::uint64_t));
    }
#endif
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.at("cwd"), fs::canonical(dir.path()).string());
    EXPECT_EQ(seen.at("stdin-null"), "yes");
    EXPECT_EQ(seen.at("open"), "0 1 2");  // stderr is ours, left as it was
    EXPECT_EQ(seen.at("blocked"), "-");
    EXPECT_EQ(seen.at("ignored"), "-");
    EXPECT_EQ(seen.at("sid"), seen.at("pid"));
    if (seen.contains("status-sigign") && resets_reserved_signals()) {
        EXPECT_EQ(seen.at("status-sigign"), "0000000000000000");
    }
}

// However high the limit on open descriptors, a child closes only those that are open: a run
// starts one child per chunk, and closing a million numbers in each made a run under a container's
// usual limit crawl. Needs close() counted, which the old-kernel shim does (tests/shim), with
// close_range refused.
TEST(Spawn, ClosesOnlyTheOpenDescriptorsWhateverTheLimit) {
    auto* closes = static_cast<std::atomic<long>*>(::dlsym(RTLD_DEFAULT, "frondelle_shim_closes"));
    if (closes == nullptr) {
        GTEST_SKIP() << "counts close() calls only with the old-kernel shim preloaded";
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit high = saved;
    high.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
    if (high.rlim_cur < 10000) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        GTEST_SKIP() << "the hard limit on open descriptors is too low to tell: " << high.rlim_cur;
    }
    test_support::TempDir dir;
    std::array<int, 2> leak{};
    ASSERT_EQ(::pipe(leak.data()), 0);
    UniqueFd leak_read(leak[0]);
    UniqueFd leak_write(leak[1]);
    // One more, high up, where only a look at every number up to it would find it.
    UniqueFd high_fd(::fcntl(leak[0], F_DUPFD, 5000));
    ASSERT_TRUE(high_fd);

    const long before = closes->load();
    const auto seen = probe(
        [](SpawnOptions& options) { options.open(STDIN_FILENO, "/dev/null", O_RDONLY).close_from(3); }, dir.path());
    const long closed = closes->load() - before;
    // A soft limit lowered after the descriptor was opened: it is still open above the limit.
    rlimit low = high;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto seen_below = probe(
        [](SpawnOptions& options) { options.open(STDIN_FILENO, "/dev/null", O_RDONLY).close_from(3); }, dir.path());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.at("open"), "0 1 2");
    EXPECT_LT(closed, 1000) << "close() called " << closed << " times for one start";
    ASSERT_FALSE(seen_below.empty());
    EXPECT_EQ(seen_below.at("open"), "0 1 2");
}

}  // namespace
}  // namespace sys
