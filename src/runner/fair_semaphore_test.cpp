/*
 * Tests FairSemaphore's ordering, stop and capping rules with real threads, and DoneSignal's
 * first-word-wins settling. Each threaded check comes after its jthreads' scope ends, so every
 * waiter has returned by then.
 */
#include "runner/fair_semaphore.hpp"

#include "runner/done_signal.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace runner {
namespace {

TEST(FairSemaphore, GrantsInTicketOrderWhateverOrderTheWaitersArrive) {
    FairSemaphore permits(1);
    // Holding the only permit keeps every later ticket waiting until the release made after the
    // threads start, so the grant order can come only from ticket order, not from thread timing.
    const auto held = permits.enqueue();
    ASSERT_TRUE(permits.acquire(held, {}));
    std::vector<FairSemaphore::Ticket> tickets;
    for (int i = 0; i < 4; ++i) {
        tickets.push_back(permits.enqueue());
    }
    std::mutex mutex;
    std::vector<FairSemaphore::Ticket> granted;
    {
        std::vector<std::jthread> waiters;
        // Newest ticket waits first.
        for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
            waiters.emplace_back([&, ticket = *it] {
                ASSERT_TRUE(permits.acquire(ticket, {}));
                {
                    const std::lock_guard lock(mutex);
                    granted.push_back(ticket);
                }
                // Each waiter hands its permit on, so the four grants form a chain in ticket
                // order.
                permits.release();
            });
        }
        permits.release();
    }
    // The jthreads were joined at the end of the block, so all four grants are recorded.
    EXPECT_EQ(granted, tickets);
}

TEST(FairSemaphore, StopWinsAndLeavesTheQueue) {
    FairSemaphore permits(1);
    std::stop_source stop;
    stop.request_stop();
    const auto first = permits.enqueue();
    const auto second = permits.enqueue();
    // A permit is free and `first` is at the front, yet the stop wins.
    EXPECT_FALSE(permits.acquire(first, stop.get_token()));
    // A refused acquire takes no permit, so the single permit is still free.
    EXPECT_EQ(permits.available(), 1U);
    // `first` left the queue, so `second` is served.
    EXPECT_TRUE(permits.acquire(second, {}));
    // An abandoned ticket does not hold up later ones either.
    const auto third = permits.enqueue();
    const auto fourth = permits.enqueue();
    // With `third` gone, `fourth` is at the front once the permit that `second` took comes back.
    permits.abandon(third);
    permits.release();
    EXPECT_TRUE(permits.acquire(fourth, {}));
}

TEST(FairSemaphore, WaitingEndsWhenStopped) {
    FairSemaphore permits(0);
    std::stop_source stop;
    bool result = true;
    // No permit ever exists, so only the stop can end this wait.
    std::jthread waiter([&] { result = permits.acquire(permits.enqueue(), stop.get_token()); });
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(result);
}

TEST(FairSemaphore, CapsPermitsAtTheLargestCount) {
    EXPECT_EQ(FairSemaphore(~std::uint64_t{0}).available(), FairSemaphore::max_permits);
    // That is 2^61 - 1, which is what ~0 is capped to.
    EXPECT_EQ(FairSemaphore::max_permits, 2305843009213693951ULL);
}

TEST(DoneSignal, WaitersLearnWhetherTheTaskEndedNormally) {
    for (const auto outcome : {DoneSignal::Outcome::Raised, DoneSignal::Outcome::Dropped}) {
        DoneSignal signal;
        std::vector<DoneSignal::Outcome> seen(3);
        {
            std::vector<std::jthread> waiters;
            for (auto& slot : seen) {
                waiters.emplace_back([&signal, &slot] { slot = signal.wait(); });
            }
            // Waiters may reach wait() before or after the signal settles; either way each one
            // sees the first outcome.
            outcome == DoneSignal::Outcome::Raised ? signal.raise() : signal.drop();
            signal.drop();  // the first word counts
        }
        EXPECT_EQ(seen, std::vector<DoneSignal::Outcome>(3, outcome));
    }
}

}  // namespace
}  // namespace runner
