#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace report {

// Writes all of `bytes` to `fd`; a failed write is given up, as the display must never stop the
// run.
inline void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace report
