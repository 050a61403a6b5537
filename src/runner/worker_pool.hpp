#pragma once

#include "sys/notifier.hpp"
#include "util/result.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace runner {

// A fixed set of threads for the blocking work of a run that has no descriptor to wait on: the
// executable searches, and starting processes. Starting one returns only once the child has
// called exec, and under load, in a new session, that takes milliseconds; several threads wait
// those out side by side instead of one after another. Jobs begin in the order posted; what they
// return is queued for the event loop, which learns of it through fd().
template <class Output>
class WorkerPool {
public:
    static util::Result<std::unique_ptr<WorkerPool>> start(std::size_t threads) {
        auto ready = sys::Notifier::create();
        if (!ready) {
            return util::fail(util::system_error("failed to create wake-up descriptor", ready.error()));
        }
        std::unique_ptr<WorkerPool> pool(new WorkerPool(std::move(*ready)));
        try {
            for (std::size_t i = 0; i < threads; ++i) {
                pool->m_threads.emplace_back([raw = pool.get()](std::stop_token stop) { raw->work(std::move(stop)); });
            }
        } catch (const std::system_error& error) {
            return util::fail(util::system_error("failed to start thread", error.code().value()));
        }
        return pool;
    }
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on the first free thread. It must not throw.
    void post(std::function<Output()> job) {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Readable while outputs wait to be taken.
    int fd() const { return m_ready->fd(); }

    // Moves the outputs so far to the end of `outputs`.
    void take(std::vector<Output>& outputs) {
        const std::lock_guard lock(m_mutex);
        // Reset under the lock that every post holds: an output finished between the reset and
        // the take would otherwise leave the descriptor readable with nothing to take, and the
        // event loop would turn once for nothing.
        m_ready->drain();
        for (Output& output : m_outputs) {
            outputs.push_back(std::move(output));
        }
        m_outputs.clear();
    }

    // Lets the jobs in progress finish, drops those not begun and joins the threads. What the
    // finished jobs returned can still be taken.
    void stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.clear();
        }
        for (std::jthread& thread : m_threads) {
            thread.request_stop();
        }
        m_threads.clear();  // joins
    }

private:
    explicit WorkerPool(std::unique_ptr<sys::Notifier> ready) : m_ready(std::move(ready)) {}

    void work(std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_wake.wait(lock, stop, [&] { return !m_jobs.empty(); })) {
                return;  // stopped
            }
            std::function<Output()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            Output output = job();
            lock.lock();
            m_outputs.push_back(std::move(output));
            m_ready->notify();
        }
    }

    std::unique_ptr<sys::Notifier> m_ready;  // readable while outputs wait
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<Output()>> m_jobs;
    std::vector<Output> m_outputs;
    std::vector<std::jthread> m_threads;  // last: joined before the members they use go
};

}  // namespace runner
