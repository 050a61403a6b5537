/*
 * Creates the pipe behind an Interrupt and raises its flag. The atomic exchange lets only the
 * first request write a byte, so repeated requests never add more.
 */
#include "util/interrupt.hpp"

#include "sys/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace util {

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from signal handlers");

Result<std::unique_ptr<Interrupt>> Interrupt::create() {
    const auto fds = sys::make_pipe(true);
    if (!fds) {
        return fail(system_error("failed to create pipe", fds.error()));
    }
    return std::unique_ptr<Interrupt>(new Interrupt(UniqueFd((*fds)[0]), UniqueFd((*fds)[1])));
}

void Interrupt::request() noexcept {
    if (m_requested.exchange(true, std::memory_order_acq_rel)) {
        return;  // the byte is already there
    }
    // A signal handler may run between a failing call and the check of its errno, so errno is put
    // back as it was.
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t n = ::write(m_write_end.get(), "!", 1);
    errno = saved_errno;
}

}  // namespace util
