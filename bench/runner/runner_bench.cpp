// Two whole-run measurements of the task runner, printed as text:
//
// 1. 10,000 files matched by one pattern whose command is `true`, run through run_tasks, against
//    `xargs -0 -s N true` on the same file list with the same split into command lines, in the
//    same process and run. The ratio shows what scheduling, lookup, display lines and output
//    capture add on top of starting the processes.
// 2. 200 patterns queued behind one permit while the first runs `sleep 1`: the CPU time this
//    process spends meanwhile, which should be close to nothing since a waiting task is a queue
//    entry and the loop sleeps in its wait (epoll_wait, kevent or poll).
#include "report/display.hpp"
#include "runner/chunking.hpp"
#include "runner/program_lookup.hpp"
#include "runner/run_tasks.hpp"
#include "util/interrupt.hpp"
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<report::Display> quiet_display(int fd) {
    return report::Display::create(report::Verbosity::Quiet,
                                   report::DisplayOptions{.fd = fd,
                                                          .is_terminal = false,
                                                          .getenv = [](std::string_view) { return std::optional<std::string>(); },
                                                          .width = 80});
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `xargs -0 -s <size> <program> < list`, started directly (no shell in between).
bool run_xargs(const std::string& list, const std::string& size, const std::string& program, int null_fd) {
    sys::SpawnOptions options;
    options.open(STDIN_FILENO, list.c_str(), O_RDONLY).dup2(null_fd, STDOUT_FILENO);
    const std::vector<std::string> args{"xargs", "-0", "-s", size, program};
    const std::string xargs = runner::resolve_program("xargs", "/", std::nullopt);
    const auto pid = sys::spawn(xargs.c_str(), sys::c_strings(args).data(), environ, options);
    int status = 0;
    return pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/frondelle-runner-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const fs::path root = tmpl;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto no_interrupt = util::Interrupt::create();
    if (!no_interrupt) {
        return 1;
    }

    // Same-length paths, so that one byte budget splits both tools' command lines alike.
    constexpr int file_count = 10000;
    config::MatchedTask task{"**/*.txt", {config::TaskCommand{"true", "true", {}, true}}, {}, root};
    {
        std::ofstream list(root / "files.list", std::ios::binary);
        for (int i = 0; i < file_count; ++i) {
            task.files.push_back(root / fmt::format("src/module_{:05}/file_{:05}.txt", i / 100, i));
            list << task.files.back().native() << '\0';
        }
    }
    const config::TaskPlan plan{{".frondelle.yml", {task}}};

    const std::uint64_t limit = 128 * 1024;
    const std::string program = runner::resolve_program("true", root, std::nullopt);
    const std::uint64_t budget = runner::file_budget(limit, program, {});
    const std::size_t path_length = task.files.front().native().size();
    const auto chunks = runner::split_into_chunks(task.files, budget);
    // xargs counts each argument with its NUL only; give it the same number per command line.
    const std::size_t per_chunk = chunks.front().size();
    const std::size_t xargs_size = program.size() + 1 + per_chunk * (path_length + 1);
    const std::string list_path = (root / "files.list").string();
    const std::string size_arg = std::to_string(xargs_size);

    constexpr int rounds = 7;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
        {
            auto display = quiet_display(null_fd);
            const auto start = Clock::now();
            const auto result = runner::run_tasks(plan, root, {.max_arg_length = limit}, display->root().add_line("Running"), **no_interrupt);
            ours.push_back(seconds_since(start));
            if (!result) {
                fmt::print("run_tasks failed: {}\n", result.error().to_string());
                return 1;
            }
        }
        const auto start = Clock::now();
        if (!run_xargs(list_path, size_arg, program, null_fd)) {
            fmt::print("xargs failed\n");
            return 1;
        }
        theirs.push_back(seconds_since(start));
    }
    fmt::print("{} files, {} command lines of {} files (budget {} bytes)\n", file_count, chunks.size(), per_chunk, limit);
    fmt::print("run_tasks: median {:.1f} ms over {} rounds\n", median(ours) * 1e3, rounds);
    fmt::print("xargs -0 -s {}: median {:.1f} ms\n", xargs_size, median(theirs) * 1e3);
    fmt::print("ratio run_tasks / xargs: {:.2f}\n", median(ours) / median(theirs));

    {
        auto display = quiet_display(null_fd);
        const auto start = Clock::now();
        const auto result = runner::run_tasks(plan, root, {}, display->root().add_line("Running"), **no_interrupt);
        fmt::print("run_tasks with the detected limit ({} bytes): {:.1f} ms, {}\n",
                   runner::detected_command_line_limit(0), seconds_since(start) * 1e3, result ? "ok" : "failed");
    }

    // Waiting costs nothing: 200 patterns queue behind `sleep 1`.
    config::TaskPlan waiting{{".frondelle.yml", {}}};
    for (int i = 0; i < 200; ++i) {
        const std::string command = i == 0 ? "sleep" : "true";
        std::vector<std::string> args;
        if (i == 0) {
            args.push_back("1");
        }
        waiting[0].tasks.push_back(config::MatchedTask{fmt::format("p{}", i),
                                                       {config::TaskCommand{command, command, args, false}},
                                                       {root / fmt::format("f{}", i)},
                                                       root});
    }
    auto display = quiet_display(null_fd);
    auto ctrl_c = util::Interrupt::create();
    if (!ctrl_c) {
        return 1;
    }
    std::jthread run([&] {
        [[maybe_unused]] const auto result =
            runner::run_tasks(waiting, root, {.concurrent = 1}, display->root().add_line("Running"), **ctrl_c);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the run settle
    const double cpu_before = cpu_seconds();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double cpu_used = cpu_seconds() - cpu_before;
    const double wall = seconds_since(wall_start);
    (*ctrl_c)->request();
    run.join();
    fmt::print("200 patterns waiting behind `sleep 1`: {:.2f} ms CPU in {:.0f} ms of waiting\n", cpu_used * 1e3, wall * 1e3);

    ::close(null_fd);
    fs::remove_all(root);
    return 0;
}
