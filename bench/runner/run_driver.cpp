// Runs frondelle inside this process, as its main() does, in the current directory with the
// arguments given, and prints what the run cost this process alone: CPU time of all its
// threads (the commands' and other children's not included), the children's CPU time apart, the
// peak resident set and the wall time. getrusage(RUSAGE_SELF) counts precisely what a process
// spends itself, which timing the frondelle binary from outside cannot separate from the
// commands it reaps.
#include "git/library.hpp"
#include "main/entry.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double cpu_ms(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const auto process = entry::prepare_process();
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }
    std::vector<std::string> args{"frondelle"};
    args.insert(args.end(), argv + 1, argv + argc);

    rusage self_before{};
    rusage children_before{};
    ::getrusage(RUSAGE_SELF, &self_before);
    ::getrusage(RUSAGE_CHILDREN, &children_before);
    const auto start = std::chrono::steady_clock::now();
    const int status = entry::run_program(args, entry::default_services());
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("status %d cpu_ms %.3f children_cpu_ms %.3f max_rss_kb %ld wall_ms %.3f\n", status,
                cpu_ms(self) - cpu_ms(self_before), cpu_ms(children) - cpu_ms(children_before), self.ru_maxrss, wall);
    return status;
}
