#include "git/library.hpp"
#include "main/entry.hpp"
#include "util/io.hpp"

#include <unistd.h>

#include <cstdio>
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
    const int status = entry::run_program(args, entry::default_services());
    // The run is over: its output is written and the display closed (the cursor shown again), its
    // locks and temporary files are gone and every file it wrote is closed. What is left is memory,
    // which the system takes back at once; freeing it piece by piece, down to the library's caches,
    // would only make the commit wait.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    return status;  // the leak check runs at exit, and must see everything freed
#else
    ::_exit(status);
#endif
}
