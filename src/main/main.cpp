#include "git/library.hpp"
#include "main/entry.hpp"
#include "util/io.hpp"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Held for the life of the process: the standard descriptors and the one owner of signals.
    const auto process = entry::prepare_process();
    const auto library = git::Library::start();
    if (!library) {
        // Nothing is drawn yet: the one error line goes out plainly.
        (void)util::write_all(STDERR_FILENO, "Error: " + library.error().to_string() + "\n");
        return 1;
    }
    // Arguments stay raw bytes: paths need not be UTF-8, and the parser checks the rest.
    const std::vector<std::string> args(argv, argv + argc);
    return entry::run_program(args, entry::default_services());
}
