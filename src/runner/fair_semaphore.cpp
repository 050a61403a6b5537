#include "runner/fair_semaphore.hpp"

#include <algorithm>

namespace runner {

FairSemaphore::FairSemaphore(std::uint64_t permits) : m_permits(std::min(permits, max_permits)) {}

FairSemaphore::Ticket FairSemaphore::enqueue() {
    const std::lock_guard lock(m_mutex);
    const Ticket ticket = m_next_ticket++;
    m_queue.emplace(ticket, nullptr);
    return ticket;
}

void FairSemaphore::wake_front() {
    if (m_permits > 0 && !m_queue.empty() && m_queue.begin()->second != nullptr) {
        m_queue.begin()->second->woken.notify_one();
    }
}

bool FairSemaphore::acquire(Ticket ticket, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    const auto queued = m_queue.find(ticket);
    if (queued == m_queue.end()) {
        return false;
    }
    Waiter waiter;
    queued->second = &waiter;
    const bool ready = waiter.woken.wait(lock, stop, [&] {
        return m_permits > 0 && m_queue.begin()->first == ticket;
    });
    // When both are ready, the stop wins.
    const bool granted = ready && !stop.stop_requested();
    m_queue.erase(ticket);
    if (granted) {
        --m_permits;
    }
    // Either way the front of the queue moved: the next ticket may be grantable now (several
    // permits free, or this one leaving without taking one).
    wake_front();
    return granted;
}

void FairSemaphore::abandon(Ticket ticket) {
    const std::lock_guard lock(m_mutex);
    if (m_queue.erase(ticket) != 0) {
        wake_front();
    }
}

void FairSemaphore::release() {
    const std::lock_guard lock(m_mutex);
    ++m_permits;
    wake_front();
}

std::uint64_t FairSemaphore::available() const {
    const std::lock_guard lock(m_mutex);
    return m_permits;
}

}  // namespace runner
