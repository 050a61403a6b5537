/*
 * Splits a list of file arguments into batches small enough for one command line each. Each string
 * costs its bytes plus a fixed overhead. The limit is either the user's value or the system's
 * limit minus the environment's cost and a margin. file_budget subtracts the program and its fixed
 * arguments from that limit, and split_into_chunks fills batches from what remains.
 */
#include "runner/chunking.hpp"

#include <unistd.h>

namespace runner {

namespace {

constexpr std::uint64_t limit_margin = 32 * 1024;
constexpr std::uint64_t smallest_limit = 4 * 1024;
// POSIX guarantees at least this much when sysconf cannot tell.
constexpr std::uint64_t fallback_arg_max = 128 * 1024;

}  // namespace

// For example, "a.js" costs 4 + 9 = 13.
std::uint64_t argument_cost(std::string_view text) {
    return text.size() + per_argument_overhead;
}

std::vector<std::span<const std::filesystem::path>> split_into_chunks(std::span<const std::filesystem::path> files,
                                                                      std::uint64_t budget) {
    std::vector<std::span<const std::filesystem::path>> chunks;
    if (files.empty()) {
        chunks.emplace_back();
        return chunks;
    }
    // Greedy: each chunk takes files until the next one would overflow the budget. With a budget
    // of 30 and three files costing 13 each, 13 + 13 = 26 fits but 39 does not, giving chunks of 2
    // and 1.
    std::size_t begin = 0;
    while (begin < files.size()) {
        std::size_t end = begin;
        std::uint64_t sum = 0;
        while (end < files.size()) {
            const std::uint64_t cost = argument_cost(files[end].native());
            if (sum + cost > budget) {
                break;
            }
            sum += cost;
            ++end;
        }
        // This also covers a budget of 0 from file_budget, which puts every file in a chunk of its
        // own.
        if (end == begin) {
            end = begin + 1;  // too long for any chunk: alone rather than dropped
        }
        chunks.push_back(files.subspan(begin, end - begin));
        begin = end;
    }
    return chunks;
}

std::uint64_t environment_cost(std::span<const std::string> environment) {
    std::uint64_t sum = 0;
    for (const std::string& entry : environment) {
        sum += argument_cost(entry);
    }
    return sum;
}

std::uint64_t detected_command_line_limit(std::uint64_t environment_cost) {
    const long arg_max = ::sysconf(_SC_ARG_MAX);
    // sysconf returns -1 when it cannot report the limit, so non-positive values fall back.
    const std::uint64_t system = arg_max > 0 ? static_cast<std::uint64_t>(arg_max) : fallback_arg_max;
    const std::uint64_t taken = environment_cost + limit_margin;
    // Example: a 131072-byte system limit and an environment costing 100000 give taken = 132768,
    // which is at least the limit, so the result is the 4096 floor.
    if (system <= taken + smallest_limit) {
        return smallest_limit;
    }
    return system - taken;
}

std::uint64_t command_line_limit(std::uint64_t max_arg_length, std::uint64_t environment_cost) {
    return max_arg_length != 0 ? max_arg_length : detected_command_line_limit(environment_cost);
}

std::uint64_t file_budget(std::uint64_t limit, std::string_view program, std::span<const std::string> args) {
    std::uint64_t base = argument_cost(program);
    for (const std::string& arg : args) {
        base += argument_cost(arg);
    }
    // Checked before subtracting so the unsigned difference cannot wrap around.
    return base > limit ? 0 : limit - base;
}

}  // namespace runner
