/*
 * Tests that make_pipe gives close-on-exec ends in the blocking mode asked for, and that
 * anonymous_file still succeeds when TMPDIR names no directory and gives a close-on-exec file with
 * no link that can be written and read back. Also tests that a Notifier's descriptor is readable
 * from the first notify until drain, and checks what signal_description returns for known,
 * real-time and out-of-range numbers.
 */
#include "sys/files.hpp"
#include "sys/notifier.hpp"
#include "sys/process.hpp"

#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace sys {
namespace {

using util::UniqueFd;

// A zero timeout never blocks; true only when poll reports an event on the one entry.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// What we create is never inherited by the programs we start, and a file of no name has none.
TEST(Files, PipesAndNamelessFilesAreCloseOnExec) {
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking);
        const auto fds = make_pipe(nonblocking);
        ASSERT_TRUE(fds) << fds.error();
        UniqueFd read_end((*fds)[0]);
        UniqueFd write_end((*fds)[1]);
        for (const int fd : *fds) {
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
        }
    }
    // TMPDIR naming no directory (a stale setting) must not stop a run.
    const char* saved_tmpdir = std::getenv("TMPDIR");
    // Copied because a later setenv may overwrite the string getenv returned.
    const std::string tmpdir = saved_tmpdir != nullptr ? saved_tmpdir : "";
    ::setenv("TMPDIR", "/nonexistent-frondelle-tmpdir", 1);
    const auto file = anonymous_file("sys-test");
    // Restored before the assertion, so a failure still leaves TMPDIR as it was for later tests.
    if (saved_tmpdir != nullptr) {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(file) << file.error();
    UniqueFd owned(*file);
    EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(owned.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0U);
    // Writing at offset 5 of an empty file leaves a five-byte hole and grows it to 8 bytes.
    ASSERT_EQ(::pwrite(owned.get(), "abc", 3, 5), 3);
    char back[3] = {};
    ASSERT_EQ(::pread(owned.get(), back, 3, 5), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
}

TEST(Notifier, IsReadableFromTheFirstNotificationToTheDrain) {
    const auto notifier = Notifier::create();
    ASSERT_TRUE(notifier) << notifier.error();
    EXPECT_FALSE(readable((*notifier)->fd()));
    (*notifier)->notify();
    (*notifier)->notify();
    EXPECT_TRUE(readable((*notifier)->fd()));
    (*notifier)->drain();
    EXPECT_FALSE(readable((*notifier)->fd()));
}

TEST(Process, DescribesSignals) {
    EXPECT_EQ(signal_description(SIGKILL), "Killed");
    EXPECT_EQ(signal_description(0), "unknown signal");
    EXPECT_NE(signal_description(SIGRTMIN), "unknown signal") << "real-time signals have names too";
    EXPECT_EQ(signal_description(100000), "unknown signal");
}

}  // namespace
}  // namespace sys
