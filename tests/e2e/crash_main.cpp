// The program as built, plus a checkpoint handler that kills the process with SIGKILL at a chosen
// moment: FRONDELLE_CRASH_AT names checkpoints separated by '>', and the process dies at the last
// one once it has passed all the others in that order ("restoring>file-temp" dies in the first
// temporary file written after the restore began). FRONDELLE_CRASH_SIGNAL=INT raises SIGINT there
// instead, as a Ctrl-C at that moment would. Used by the crash tests only.
#include "git/library.hpp"
#include "main/entry.hpp"
#include "util/checkpoint.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <cstdio>

namespace {

std::vector<std::string> plan;
std::size_t reached = 0;
int crash_signal = SIGKILL;

void crash_at_plan(std::string_view name) {
    if (reached < plan.size() && name == plan[reached]) {
        ++reached;
        if (reached == plan.size()) {
            std::raise(crash_signal);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the program's own main() does.
    const auto process = entry::prepare_process();
    if (const char* at = std::getenv("FRONDELLE_CRASH_AT"); at != nullptr && *at != '\0') {
        std::string_view rest = at;
        while (!rest.empty()) {
            const auto sep = rest.find('>');
            plan.emplace_back(rest.substr(0, sep));
            rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        }
        if (const char* signal = std::getenv("FRONDELLE_CRASH_SIGNAL"); signal != nullptr && std::string_view(signal) == "INT") {
            crash_signal = SIGINT;
        }
        util::set_checkpoint_handler(crash_at_plan);
    }
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }
    const std::vector<std::string> args(argv, argv + argc);
    return entry::run_program(args, entry::default_services());
}
