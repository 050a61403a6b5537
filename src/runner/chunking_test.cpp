/*
 * Tests the chunking arithmetic: what one argument costs, how a file list splits under a byte
 * budget, what budget is left after the program and fixed arguments, and where the command-line
 * limit comes from. Every path in the split cases costs the same, so each expected chunk size
 * follows from dividing the budget by that cost.
 */
#include "runner/chunking.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace runner {
namespace {

namespace fs = std::filesystem;

// Returns each chunk's length, and checks on the way that every chunk starts right where the
// previous one ended in `files`. `total` is the running offset, so a skipped, repeated or
// reordered path fails the check.
std::vector<std::size_t> chunk_sizes(const std::vector<fs::path>& files, std::uint64_t budget) {
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const auto& chunk : split_into_chunks(files, budget)) {
        // Chunks are consecutive runs of the list, in order.
        EXPECT_EQ(chunk.data(), files.data() + total);
        total += chunk.size();
        sizes.push_back(chunk.size());
    }
    return sizes;
}

TEST(Chunking, ArgumentCostIsBytesPlusNine) {
    EXPECT_EQ(argument_cost(""), 9U);
    // Seven bytes plus nine gives 16.
    EXPECT_EQ(argument_cost("/a/b.js"), 16U);
    EXPECT_EQ(argument_cost("\xc3\xa9"), 11U);  // bytes, not characters
}

TEST(Chunking, SplitsByCostInOrder) {
    // Every path here costs 10 + 9 = 19.
    const std::vector<fs::path> five{"/aaaaaaaa1", "/aaaaaaaa2", "/aaaaaaaa3", "/aaaaaaaa4", "/aaaaaaaa5"};
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        std::uint64_t budget;
        std::vector<std::size_t> sizes;
    };
    // At 19 per path, a budget of 38 holds exactly two, so five files split 2, 2, 1, while 37
    // holds only one. A path that costs more than the whole budget still gets a chunk of its own.
    const Case cases[] = {
        {"everything fits", five, 1000, {5}},
        {"exactly two fit", five, 38, {2, 2, 1}},
        {"one less than two fit", five, 37, {1, 1, 1, 1, 1}},
        {"budget zero: one file per chunk", five, 0, {1, 1, 1, 1, 1}},
        {"oversized path alone, not dropped", {"/a", std::string(100, 'x'), "/b"}, 30, {1, 1, 1}},
        {"oversized path between fitting ones", {"/a", "/b", std::string(100, 'x'), "/c"}, 30, {2, 1, 1}},
        {"no files: one empty chunk", {}, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunk_sizes(c.files, c.budget), c.sizes);
    }
}

TEST(Chunking, FileBudgetPaysForProgramAndArguments) {
    const std::vector<std::string> args{"--fix", "-q"};  // 14 + 11
    // The program costs 9 + 9 = 18 and the arguments 25, so 43 bytes go before any file: 100
    // leaves 57, 43 leaves exactly 0, and 10 clamps to 0 instead of wrapping.
    EXPECT_EQ(file_budget(100, "/bin/tool", args), 100U - 18 - 14 - 11);
    EXPECT_EQ(file_budget(43, "/bin/tool", args), 0U);
    EXPECT_EQ(file_budget(10, "/bin/tool", args), 0U);  // base cost above the limit
}

TEST(Chunking, LimitIsTheUsersOrDerivedFromTheSystem) {
    // A nonzero user limit is returned as given, whatever the environment costs.
    EXPECT_EQ(command_line_limit(5000, 123), 5000U);
    // The detected limit depends on the machine, so it is checked against bounds drawn from
    // ARG_MAX instead of a fixed number.
    const auto system = static_cast<std::uint64_t>(::sysconf(_SC_ARG_MAX));
    const std::uint64_t small_env = detected_command_line_limit(1000);
    EXPECT_LT(small_env, system - 1000);
    EXPECT_GT(small_env, system / 2);
    // A bigger environment leaves exactly that much less room.
    EXPECT_EQ(detected_command_line_limit(11000), small_env - 10000);
    // An environment larger than the system limit still leaves a usable floor.
    EXPECT_EQ(detected_command_line_limit(system * 2), 4096U);
    const std::vector<std::string> env{"A=1", "PATH=/bin"};
    // Environment entries cost bytes plus nine, like arguments: 3 + 9 and 9 + 9.
    EXPECT_EQ(environment_cost(env), 12U + 18U);
}

}  // namespace
}  // namespace runner
