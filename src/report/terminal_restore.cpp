#include "report/terminal_restore.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace report {
namespace {

// The terminal to restore, read by signal handlers; -1 while no live display is up.
std::atomic<int> restore_fd{-1};
const TerminalRestore* owner = nullptr;  // the holder that set it
std::atomic<bool> resumed{false};

static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

}  // namespace

void restore_terminal() noexcept {
    const int fd = restore_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        const int saved_errno = errno;
        [[maybe_unused]] const ssize_t n = ::write(fd, "\x1b[?25h", 6);  // DECTCEM set: show
        errno = saved_errno;
    }
}

void resume_terminal() noexcept {
    const int fd = restore_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        resumed.store(true, std::memory_order_release);
        const int saved_errno = errno;
        [[maybe_unused]] const ssize_t n = ::write(fd, "\x1b[?25l", 6);  // DECTCEM reset: hide
        errno = saved_errno;
    }
}

bool take_terminal_resumed() noexcept {
    return resumed.exchange(false, std::memory_order_acq_rel);
}

TerminalRestore::TerminalRestore(int fd) {
    if (owner != nullptr) {
        return;  // one display at a time draws live
    }
    owner = this;
    resumed.store(false, std::memory_order_release);
    restore_fd.store(fd, std::memory_order_release);
}

TerminalRestore::~TerminalRestore() {
    if (owner != this) {
        return;
    }
    restore_fd.store(-1, std::memory_order_release);
    owner = nullptr;
}

}  // namespace report
