#pragma once

#include <expected>
#include <memory>

namespace sys {

// A descriptor that threads make readable to wake an event loop: an eventfd where there is one,
// else a pipe. Any number of notify() calls before a drain() leave it readable once.
class Notifier {
public:
    static std::expected<std::unique_ptr<Notifier>, int> create();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The descriptor to wait on.
    int fd() const { return m_read; }
    // Makes fd() readable. Safe from any thread.
    void notify() const;
    // Makes fd() not readable again, until the next notify().
    void drain() const;

private:
    Notifier(int read, int write) : m_read(read), m_write(write) {}
    int m_read;
    int m_write;  // the same as m_read for an eventfd
};

}  // namespace sys
