#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <stop_token>

namespace runner {

// A counting semaphore that grants permits strictly in the order they were asked for: a caller
// first takes a ticket, then waits until its ticket is the oldest one queued and a permit is
// free. Taking the ticket and waiting are separate steps so that a scheduler can fix the order
// of many waiters before any of them runs. Waiting costs no CPU, and each waiter sleeps on a
// condition variable of its own: only the front of the queue is woken, so hundreds of waiting
// tasks do not all wake up on every grant.
class FairSemaphore {
public:
    using Ticket = std::uint64_t;

    // The largest number of permits; larger requests are capped to it.
    static constexpr std::uint64_t max_permits = (std::uint64_t{1} << 61) - 1;

    explicit FairSemaphore(std::uint64_t permits);

    // Joins the queue.
    Ticket enqueue();
    // Waits until `ticket` is granted a permit (true), or until `stop` is requested (false; the
    // ticket then leaves the queue). When both are ready, the stop wins.
    bool acquire(Ticket ticket, std::stop_token stop);
    // Leaves the queue without a permit; nothing happens when `ticket` is not queued.
    void abandon(Ticket ticket);
    // Returns one permit taken by acquire.
    void release();

    std::uint64_t available() const;

private:
    struct Waiter {
        std::condition_variable_any woken;
    };
    // Wakes the oldest ticket when it can be granted. Called with the mutex held.
    void wake_front();

    mutable std::mutex m_mutex;
    std::uint64_t m_permits;
    Ticket m_next_ticket = 0;
    std::map<Ticket, Waiter*> m_queue;  // queued tickets, oldest first; null until its owner waits
};

}  // namespace runner
