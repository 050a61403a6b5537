#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <atomic>
#include <memory>

namespace util {

// A one-way flag for stopping work: a signal handler or any thread raises it, an event loop
// waits for it on a descriptor, which becomes readable when the flag is raised and stays so.
class Interrupt {
public:
    static Result<std::unique_ptr<Interrupt>> create();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Raises the flag. Async-signal-safe: it only stores to a lock-free atomic and writes a
    // byte to a pipe, once.
    void request() noexcept;
    bool requested() const noexcept { return m_requested.load(std::memory_order_acquire); }
    // Readable once requested; never drained.
    int fd() const { return m_read_end.get(); }

private:
    Interrupt(UniqueFd read_end, UniqueFd write_end)
        : m_read_end(std::move(read_end)), m_write_end(std::move(write_end)) {}

    std::atomic<bool> m_requested{false};
    UniqueFd m_read_end;
    UniqueFd m_write_end;
};

}  // namespace util
