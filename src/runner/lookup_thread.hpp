#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace runner {

// One worker thread for the executable searches, the only blocking work of a run that has no
// descriptor to wait on (a directory on a hung network mount would stall the whole loop). The
// loop hands it requests and learns of answers through a descriptor it can poll.
class LookupThread {
public:
    struct Answer {
        std::size_t slot;
        std::string program;
    };

    static util::Result<std::unique_ptr<LookupThread>> start();
    // Stops the thread after the lookup in progress, if any.
    ~LookupThread();
    LookupThread(const LookupThread&) = delete;
    LookupThread& operator=(const LookupThread&) = delete;

    // Asks for resolve_program(`word`, `working_dir`, `search_path`), answered for `slot`.
    void request(std::size_t slot, std::string word, std::filesystem::path working_dir,
                 std::optional<std::string> search_path);
    // Readable while answers are waiting to be taken.
    int fd() const { return m_ready.get(); }
    // Moves the answers so far to the end of `answers`.
    void take(std::vector<Answer>& answers);

private:
    struct Request {
        std::size_t slot;
        std::string word;
        std::filesystem::path working_dir;
        std::optional<std::string> search_path;
    };

    explicit LookupThread(util::UniqueFd ready) : m_ready(std::move(ready)) {}
    void work(std::stop_token stop);

    util::UniqueFd m_ready;  // an eventfd, counting answers not yet taken
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<Request> m_requests;
    std::vector<Answer> m_answers;
    std::jthread m_thread;  // last: stopped and joined before the members it uses go
};

}  // namespace runner
