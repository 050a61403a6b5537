#pragma once

#include "sys/files.hpp"

#include <unistd.h>

#include <string>

namespace test_support {

// A file of no name (in memory where the system has such files) standing in for a standard
// stream: hand fd() to the code under test, read back everything it wrote with text().
class MemoryStream {
public:
    MemoryStream() : m_fd(sys::anonymous_file("stream").value_or(-1)) {}
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    int fd() const { return m_fd; }
    std::string text() const {
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        off_t offset = 0;
        while ((n = ::pread(m_fd, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    int m_fd;
};

}  // namespace test_support
