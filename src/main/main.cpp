#include "git/library.hpp"
#include "main/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

// A standard descriptor our caller closed would be handed to the next file or pipe we open (the
// library's certificate store, the Ctrl-C pipe, an object or index file being written), and our
// own messages would land in it. Holding each closed one with /dev/null keeps them where they
// belong; open returns the lowest free number, so going upwards fills exactly the gaps.
void keep_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_open();
    // A closed pipe on standard error must end in a write error we can ignore, not in death by
    // signal halfway through restoring the working tree.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must show up as a write error that the run reports, not as death by
    // signal halfway through putting the working tree back.
    std::signal(SIGXFSZ, SIG_IGN);
    const git::Library library;
    // Arguments stay raw bytes: paths need not be UTF-8, and the parser checks the rest.
    const std::vector<std::string> args(argv, argv + argc);
    return entry::run_program(args, entry::default_services());
}
