#include "git/library.hpp"
#include "main/entry.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A closed pipe on standard error must end in a write error we can ignore, not in death by
    // signal halfway through restoring the working tree.
    std::signal(SIGPIPE, SIG_IGN);
    const git::Library library;
    // Arguments stay raw bytes: paths need not be UTF-8, and the parser checks the rest.
    const std::vector<std::string> args(argv, argv + argc);
    return entry::run_program(args, entry::default_services());
}
