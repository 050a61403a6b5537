#include "runner/fair_semaphore.hpp"

#include <algorithm>

namespace runner {

FairSemaphore::FairSemaphore(std::uint64_t permits) : m_permits(std::min(permits, max_permits)) {}

FairSemaphore::Ticket FairSemaphore::enqueue() {
    const std::lock_guard lock(m_mutex);
    const Ticket ticket = m_next_ticket++;
    m_queue.insert(ticket);
    return ticket;
}

bool FairSemaphore::acquire(Ticket ticket, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    const bool granted = m_changed.wait(lock, stop, [&] {
        return m_permits > 0 && !m_queue.empty() && *m_queue.begin() == ticket;
    });
    m_queue.erase(ticket);
    if (granted && !stop.stop_requested()) {
        --m_permits;
        // The next ticket may be grantable too (several permits free).
        m_changed.notify_all();
        return true;
    }
    // Leaving the queue may put the next ticket at its front.
    m_changed.notify_all();
    return false;
}

void FairSemaphore::abandon(Ticket ticket) {
    const std::lock_guard lock(m_mutex);
    if (m_queue.erase(ticket) != 0) {
        m_changed.notify_all();
    }
}

void FairSemaphore::release() {
    {
        const std::lock_guard lock(m_mutex);
        ++m_permits;
    }
    m_changed.notify_all();
}

std::uint64_t FairSemaphore::available() const {
    const std::lock_guard lock(m_mutex);
    return m_permits;
}

}  // namespace runner
