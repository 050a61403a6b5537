#pragma once

#include <condition_variable>
#include <mutex>

namespace runner {

// Raised once by a task when it ends, awaited by any number of later tasks. A task that ends
// abnormally drops its signal instead, and its waiters learn that it never finished normally.
class DoneSignal {
public:
    enum class Outcome { Raised, Dropped };

    void raise() { settle(Outcome::Raised); }
    void drop() { settle(Outcome::Dropped); }

    Outcome wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_settled; });
        return m_outcome;
    }

private:
    void settle(Outcome outcome) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_settled) {
                return;  // the first word counts
            }
            m_settled = true;
            m_outcome = outcome;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_settled = false;
    Outcome m_outcome = Outcome::Dropped;
};

}  // namespace runner
