/*
 * Runs program lookups on one background thread so that the caller's event loop never blocks on
 * the filesystem. request() queues work under the mutex and wakes the thread. The thread resolves
 * one request at a time with the lock released, stores the answer, and adds one to an eventfd
 * counter. The loop polls fd() and calls take() to collect all waiting answers at once.
 */
#include "runner/lookup_thread.hpp"

#include "runner/program_lookup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

namespace runner {

util::Result<std::unique_ptr<LookupThread>> LookupThread::start() {
    // Nonblocking, so a read in take() returns at once when the counter is zero; close-on-exec
    // keeps it out of the processes the run starts.
    util::UniqueFd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ready) {
        return util::fail(util::system_error("failed to create eventfd", errno));
    }
    // Not make_unique, because the constructor is private.
    std::unique_ptr<LookupThread> lookups(new LookupThread(std::move(ready)));
    try {
        // The thread holds a raw pointer; the destructor stops and joins it before the members go.
        lookups->m_thread = std::jthread([raw = lookups.get()](std::stop_token stop) { raw->work(std::move(stop)); });
    } catch (const std::system_error& error) {
        return util::fail(util::system_error("failed to start thread", error.code().value()));
    }
    return lookups;
}

LookupThread::~LookupThread() {
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
}

void LookupThread::request(std::size_t slot, std::string word, std::filesystem::path working_dir,
                           std::optional<std::string> search_path) {
    {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back({slot, std::move(word), std::move(working_dir), std::move(search_path)});
    }
    m_wake.notify_one();
}

void LookupThread::take(std::vector<Answer>& answers) {
    std::uint64_t count = 0;
    // Reading resets the counter to zero, so fd() stops being readable. An answer added between
    // this read and the lock is moved out now and leaves the counter at one, which costs only an
    // empty take later.
    [[maybe_unused]] const ssize_t n = ::read(m_ready.get(), &count, sizeof count);
    const std::lock_guard lock(m_mutex);
    for (Answer& answer : m_answers) {
        answers.push_back(std::move(answer));
    }
    m_answers.clear();
}

void LookupThread::work(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Returns false only when a stop is requested and no request is queued.
        if (!m_wake.wait(lock, stop, [&] { return !m_requests.empty(); })) {
            return;  // stopped
        }
        Request request = std::move(m_requests.front());
        m_requests.pop_front();
        // The search runs without the lock, so request() and take() never wait on a slow
        // filesystem.
        lock.unlock();
        std::string program;
        try {
            program = resolve_program(request.word, request.working_dir, request.search_path);
        } catch (const std::exception&) {
            // Out of memory, in effect. A lookup that finds nothing hands the word on as it
            // stands, and starting it reports what is wrong.
            program = request.word;
        }
        lock.lock();
        m_answers.push_back({request.slot, std::move(program)});
        const std::uint64_t one = 1;
        // Written under the lock and after the answer is stored, so a reader woken by the counter
        // finds the answer once it takes the lock.
        [[maybe_unused]] const ssize_t n = ::write(m_ready.get(), &one, sizeof one);
    }
}

}  // namespace runner
