#include "util/spool.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace util {
namespace {

namespace fs = std::filesystem;

// Text that tells every position apart, so that a piece out of place shows.
std::string numbered(std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        text += std::to_string(i);
        text += '\n';
    }
    return text;
}

TEST(SpoolBuffer, KeepsEveryByteInOrderWhileBuffersTakeTurnsSpilling) {
    test_support::TempDir dir;
    const auto spool = Spool::create(dir.path(), 1000);
    SpoolBuffer a(spool);
    SpoolBuffer b(spool);
    std::string expect_a;
    std::string expect_b;
    for (std::size_t i = 0; i < 400; ++i) {
        const std::string piece_a = numbered(i * 10, 1 + i % 7);
        const std::string piece_b = numbered(i * 100, 1 + i % 3);
        a.append(piece_a);
        b.append(piece_b);
        expect_a += piece_a;
        expect_b += piece_b;
        EXPECT_LE(spool->in_memory(), 1000U);
    }
    EXPECT_GT(spool->in_file(), 0U);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the file has no name";
    EXPECT_EQ(a.str(), expect_a);
    EXPECT_EQ(b.str(), expect_b);
    EXPECT_EQ(a.size(), expect_a.size());
    EXPECT_EQ(a.back(), '\n');

    // Handed on as a whole, to a line's buffer that had a text of its own first.
    SpoolBuffer line("title\n");
    line.splice(std::move(a));
    line.append(" tail");
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(line.str(), "title\n" + expect_a + " tail");
    EXPECT_EQ(line.back(), 'l');

    b.clear();
    line.clear();
    EXPECT_EQ(spool->in_memory(), 0U);
    EXPECT_EQ(spool->in_file(), 0U);
}

TEST(SpoolBuffer, KeepsInMemoryWhatItCannotWriteToAFile) {
    test_support::TempDir dir;
    const auto spool = Spool::create(dir.path() / "missing", 10);
    SpoolBuffer buffer(spool);
    const std::string text = numbered(0, 100);
    for (const char c : text) {
        buffer.append(std::string_view(&c, 1));
    }
    EXPECT_EQ(buffer.str(), text);
    EXPECT_EQ(spool->in_file(), 0U);
}

// The file never takes the room a run needs on a nearly full disk: with more kept free than the
// disk has, nothing goes to the file and every byte stays, in memory.
TEST(SpoolBuffer, LeavesTheDiskItsReserve) {
    test_support::TempDir dir;
    const auto spool = Spool::create(dir.path(), 10, std::numeric_limits<std::uint64_t>::max() / 2);
    SpoolBuffer buffer(spool);
    const std::string text = numbered(0, 100);
    buffer.append(text);
    EXPECT_EQ(buffer.str(), text);
    EXPECT_EQ(spool->in_file(), 0U);
}

TEST(SpoolBuffer, ReadsTheFileBackInBlocks) {
    test_support::TempDir dir;
    const auto spool = Spool::create(dir.path(), 0);
    SpoolBuffer buffer(spool);
    const std::string text = numbered(0, 40000);  // more than one block
    buffer.append(text);
    std::vector<std::size_t> sizes;
    std::string back;
    EXPECT_TRUE(buffer.read([&](std::string_view bytes) {
        sizes.push_back(bytes.size());
        back.append(bytes);
    }));
    EXPECT_EQ(back, text);
    EXPECT_GT(sizes.size(), 1U);
    for (const std::size_t size : sizes) {
        EXPECT_LE(size, 65536U);
    }
}

}  // namespace
}  // namespace util
