// A program that describes the process it runs in, for the tests of how processes are started:
// what a test would otherwise read from /proc, asked of the system itself. One "key value" line
// each:
//   pid, pgid, sid     its ids
//   cwd                its working directory
//   stdin-null         "yes" when standard input is the null device
//   open               the descriptors open in it below 8192
//   blocked, ignored   the signals blocked and ignored in it ("-" for none)
//   path               its PATH
//   status-sigign      where /proc/self/status exists, its SigIgn line, which also shows the
//                      signals the C library keeps for itself
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void print_list(const char* key, const std::string& list) {
    std::printf("%s %s\n", key, list.empty() ? "-" : list.c_str() + 1);
}

}  // namespace

int main() {
    std::printf("pid %ld\npgid %ld\nsid %ld\n", static_cast<long>(::getpid()), static_cast<long>(::getpgrp()),
                static_cast<long>(::getsid(0)));
    char cwd[PATH_MAX];
    std::printf("cwd %s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    struct stat in {};
    struct stat null {};
    const bool is_null = ::fstat(STDIN_FILENO, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                         in.st_dev == null.st_dev && in.st_ino == null.st_ino;
    std::printf("stdin-null %s\n", is_null ? "yes" : "no");
    std::string open;
    for (int fd = 0; fd < 8192; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely about " " + std::to_string().
            open += ' ';
            open += std::to_string(fd);
        }
    }
    print_list("open", open);
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::string blocked;
    std::string ignored;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&mask, signo) == 1) {
            blocked += ' ';
            blocked += std::to_string(signo);
        }
        struct sigaction action {};
        if (::sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            ignored += ' ';
            ignored += std::to_string(signo);
        }
    }
    print_list("blocked", blocked);
    print_list("ignored", ignored);
    const char* path = std::getenv("PATH");
    std::printf("path %s\n", path != nullptr ? path : "");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:")) {
            std::printf("status-sigign %s\n", line.substr(line.find_first_not_of(" \t", 7)).c_str());
        }
    }
    return 0;
}
