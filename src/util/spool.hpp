#pragma once

#include "util/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Where the captured output of a run goes once it is too much to keep in memory: a budget of
// memory shared by all its buffers, and beyond it one file, created on first need in a directory
// given up front. The file is removed from its directory as soon as it is made, so nothing of it
// outlives the process however it ends; it is emptied whenever no buffer holds anything in it any
// more, so that output dropped unseen takes no disk space for long. Thread-safe.
class Spool {
public:
    // What all buffers of a spool keep in memory together before they write to the file.
    static constexpr std::size_t default_memory_budget = std::size_t{4} << 20;
    // What the file never takes of its file system's free space: the run itself needs room there
    // to stage its results or put the working tree back, and output is worth less than that.
    static constexpr std::uint64_t default_disk_reserve = std::uint64_t{64} << 20;

    // A spool writing into a new file under `dir` (which must exist when the budget is first
    // exceeded) once its buffers hold `memory_budget` bytes in memory, as long as the file system
    // keeps `disk_reserve` bytes free besides.
    static std::shared_ptr<Spool> create(std::filesystem::path dir,
                                         std::size_t memory_budget = default_memory_budget,
                                         std::uint64_t disk_reserve = default_disk_reserve);

    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Bytes held in memory by its buffers, and in its file, right now.
    std::size_t in_memory() const;
    std::uint64_t in_file() const;

private:
    friend class SpoolBuffer;
    Spool(std::filesystem::path dir, std::size_t memory_budget, std::uint64_t disk_reserve)
        : m_dir(std::move(dir)), m_budget(memory_budget), m_disk_reserve(disk_reserve) {}

    // Takes `n` bytes of the memory budget; false when they do not fit, unless `always`.
    bool reserve(std::size_t n, bool always = false);
    void release(std::size_t n);
    // Appends `bytes` to the file and returns where they start; false when the file cannot be
    // made or written (the caller then keeps them in memory).
    bool write(std::string_view bytes, std::uint64_t& offset);
    // Fills `into` from the file at `offset`.
    bool read(std::uint64_t offset, char* into, std::size_t n) const;
    // `n` bytes of the file are no longer needed.
    void forget(std::uint64_t n);

    mutable std::mutex m_mutex;
    const std::filesystem::path m_dir;
    const std::size_t m_budget;
    const std::uint64_t m_disk_reserve;
    std::size_t m_in_memory = 0;
    UniqueFd m_fd;
    bool m_unusable = false;  // making the file failed once; not tried again
    std::uint64_t m_end = 0;   // where the next write goes
    std::uint64_t m_live = 0;  // bytes of the file some buffer still holds
};

// Captured bytes, kept in order: in memory while the spool's budget allows, in the spool's file
// beyond it. Without a spool everything stays in memory. A write to the file that fails keeps the
// bytes in memory instead, so that nothing is ever lost or reordered. Move-only; not synchronised
// (one owner at a time), while its spool may be shared by buffers on other threads.
class SpoolBuffer {
public:
    SpoolBuffer() = default;
    explicit SpoolBuffer(std::shared_ptr<Spool> spool) : m_spool(std::move(spool)) {}
    // Bytes in memory, with no spool: for short texts of the program's own.
    SpoolBuffer(std::string bytes);  // NOLINT(google-explicit-constructor): a text is a buffer
    SpoolBuffer(const char* bytes) : SpoolBuffer(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

    SpoolBuffer(SpoolBuffer&& other) noexcept;
    SpoolBuffer& operator=(SpoolBuffer&& other) noexcept;
    SpoolBuffer(const SpoolBuffer&) = delete;
    SpoolBuffer& operator=(const SpoolBuffer&) = delete;
    ~SpoolBuffer();

    void append(std::string_view bytes);
    // Appends everything `other` holds (which is left empty), moving what it has in the file
    // without copying it when both share a spool.
    void splice(SpoolBuffer&& other);

    bool empty() const { return m_size == 0; }
    std::uint64_t size() const { return m_size; }
    // The last byte; the buffer must not be empty.
    char back() const { return m_back; }

    // Passes the bytes in order to `sink`: what is in memory as it is, what is in the file 64 KiB
    // at a time. Returns false when the file could not be read back; `sink` has then had
    // everything before the part that failed.
    bool read(const std::function<void(std::string_view)>& sink) const;
    // Everything as one string, read back from the file where needed; for short outputs and tests.
    std::string str() const;

    // Drops everything, giving its memory and its part of the file back.
    void clear();

    // Compares the bytes, read back as str() does.
    friend bool operator==(const SpoolBuffer& buffer, std::string_view bytes) { return buffer.str() == bytes; }

private:
    // A run of bytes: in `bytes`, or `length` bytes in the spool's file at `offset`.
    struct Piece {
        std::string bytes;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool in_file = false;
    };
    void append_to_memory(std::string_view bytes);
    void append_file_piece(std::uint64_t offset, std::uint64_t length);

    std::shared_ptr<Spool> m_spool;
    std::vector<Piece> m_pieces;
    std::uint64_t m_size = 0;
    std::size_t m_counted = 0;  // bytes in memory, all taken from the spool's budget
    char m_back = 0;
};

// Writes the bytes, as str() has them.
std::ostream& operator<<(std::ostream& out, const SpoolBuffer& buffer);

}  // namespace util
