/*
 * Keeps captured bytes in memory up to a budget shared through a Spool, and puts the rest into one
 * nameless file that the Spool creates on first need. The Spool holds the shared memory count and
 * the file behind one mutex. Each SpoolBuffer keeps its bytes as ordered pieces, calling reserve
 * and release for memory, write and forget for the file, and read to get file bytes back. Writes
 * append at m_end, while m_live counts the file bytes that buffers still hold; when forget brings
 * m_live to zero, the file is truncated and reused from offset 0. A buffer's clear gives back what
 * it took, and the destructor and move assignment both go through it.
 */
#include "util/spool.hpp"

#include "sys/files.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <utility>

namespace util {

namespace {

// Cap on each read from the file: a 200 KiB piece reaches the sink as 64, 64, 64 and 8 KiB.
constexpr std::size_t read_block = 65536;

}  // namespace

// ---- Spool ----

std::shared_ptr<Spool> Spool::create(std::filesystem::path dir, std::size_t memory_budget,
                                     std::uint64_t disk_reserve) {
    return std::shared_ptr<Spool>(new Spool(std::move(dir), memory_budget, disk_reserve));
}

std::size_t Spool::in_memory() const {
    std::lock_guard lock(m_mutex);
    return m_in_memory;
}

std::uint64_t Spool::in_file() const {
    std::lock_guard lock(m_mutex);
    return m_live;
}

bool Spool::reserve(std::size_t n, bool always) {
    std::lock_guard lock(m_mutex);
    // With a 4 MiB budget and 10 bytes short of it in use, a request for 20 bytes is refused;
    // `always` adds them anyway, so m_in_memory can go over the budget.
    if (!always && m_in_memory + n > m_budget) {
        return false;
    }
    m_in_memory += n;
    return true;
}

void Spool::release(std::size_t n) {
    std::lock_guard lock(m_mutex);
    m_in_memory -= n;
}

bool Spool::write(std::string_view bytes, std::uint64_t& offset) {
    std::lock_guard lock(m_mutex);
    // After one failed creation every write returns false at once, so callers keep their bytes in
    // memory.
    if (!m_fd) {
        if (m_unusable) {
            return false;
        }
        const auto made = sys::nameless_file_in(m_dir);
        if (!made) {
            m_unusable = true;
            return false;
        }
        m_fd.reset(*made);
    }
    // A nearly full disk: the bytes stay in memory rather than take the room the run needs.
    if (struct statvfs fs {}; ::fstatvfs(m_fd.get(), &fs) == 0) {
        const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (available < m_disk_reserve || available - m_disk_reserve < bytes.size()) {
            return false;
        }
    }
    // Writing under the lock keeps two buffers' bytes from interleaving; short pwrites carry on
    // from where they stopped.
    std::uint64_t at = m_end;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(m_fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A later write starts again at m_end, over whatever part of this one got through;
            // until then that part gives its room back (a full disk, most likely).
            while (::ftruncate(m_fd.get(), static_cast<off_t>(m_end)) != 0 && errno == EINTR) {
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    // The counters move only after every byte is in, so a failed write leaves m_end and m_live as
    // they were.
    offset = m_end;
    m_live += at - m_end;
    m_end = at;
    return true;
}

bool Spool::read(std::uint64_t offset, char* into, std::size_t n) const {
    // No lock: the bytes asked for are written and stay until their buffer forgets them.
    const int fd = [&] {
        std::lock_guard lock(m_mutex);
        return m_fd.get();
    }();
    while (n > 0) {
        const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the file ended early, for instance after a truncation.
        if (got <= 0) {
            return false;
        }
        into += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

void Spool::forget(std::uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_live -= n;
    // m_end > 0 implies the file exists, so the truncation never runs on an empty m_fd.
    if (m_live == 0 && m_end > 0) {
        // Nobody needs any of it: start over at the beginning, and give the disk space back.
        m_end = 0;
        (void)::ftruncate(m_fd.get(), 0);
    }
}

// ---- SpoolBuffer ----

SpoolBuffer::SpoolBuffer(std::string bytes) {
    // An empty text leaves no piece and m_size at 0, so back() must not be used.
    if (!bytes.empty()) {
        m_size = bytes.size();
        m_back = bytes.back();
        m_pieces.push_back({.bytes = std::move(bytes), .offset = 0, .length = 0, .in_file = false});
    }
}

SpoolBuffer::SpoolBuffer(SpoolBuffer&& other) noexcept
    : m_spool(std::move(other.m_spool)),
      m_pieces(std::move(other.m_pieces)),
      m_size(std::exchange(other.m_size, 0)),
      m_counted(std::exchange(other.m_counted, 0)),
      m_back(other.m_back) {
    // Emptied and zeroed, the moved-from buffer's clear gives nothing back twice.
    other.m_pieces.clear();
}

SpoolBuffer& SpoolBuffer::operator=(SpoolBuffer&& other) noexcept {
    if (this != &other) {
        // This buffer's own memory and file bytes go back to its spool before it takes over
        // other's.
        clear();
        m_spool = std::move(other.m_spool);
        m_pieces = std::move(other.m_pieces);
        other.m_pieces.clear();
        m_size = std::exchange(other.m_size, 0);
        m_counted = std::exchange(other.m_counted, 0);
        m_back = other.m_back;
    }
    return *this;
}

SpoolBuffer::~SpoolBuffer() {
    clear();
}

void SpoolBuffer::append_to_memory(std::string_view bytes) {
    // A file piece ends the run, so bytes after it start a new memory piece to keep the order.
    if (m_pieces.empty() || m_pieces.back().in_file) {
        m_pieces.push_back({.bytes = std::string(bytes), .offset = 0, .length = 0, .in_file = false});
    } else {
        m_pieces.back().bytes.append(bytes);
    }
}

void SpoolBuffer::append_file_piece(std::uint64_t offset, std::uint64_t length) {
    // Adjacent file runs merge: 50 bytes at 100, then 20 at 150, give one piece of 70 at 100. They
    // only touch when no other buffer wrote in between.
    if (!m_pieces.empty() && m_pieces.back().in_file && m_pieces.back().offset + m_pieces.back().length == offset) {
        m_pieces.back().length += length;
    } else {
        m_pieces.push_back({.bytes = {}, .offset = offset, .length = length, .in_file = true});
    }
}

void SpoolBuffer::append(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    m_size += bytes.size();
    m_back = bytes.back();
    if (!m_spool) {
        append_to_memory(bytes);
        return;
    }
    // Once a buffer has spilled it stays in the file: its memory would only be taken back from
    // buffers that come later.
    const bool spilled = !m_pieces.empty() && m_pieces.back().in_file;
    if (!spilled && m_spool->reserve(bytes.size())) {
        m_counted += bytes.size();
        append_to_memory(bytes);
        return;
    }
    std::uint64_t offset = 0;
    if (m_spool->write(bytes, offset)) {
        append_file_piece(offset, bytes.size());
        return;
    }
    // No file to write to: better over the budget than lost.
    m_spool->reserve(bytes.size(), true);
    m_counted += bytes.size();
    append_to_memory(bytes);
}

void SpoolBuffer::splice(SpoolBuffer&& other) {
    if (other.empty()) {
        return;
    }
    if (empty()) {
        *this = std::move(other);
        return;
    }
    // A buffer without a spool holds no file pieces, so all m_size bytes are in memory and are
    // counted whole.
    if (!m_spool && other.m_spool) {
        // All of it is in memory: from now on it counts against the spool's budget too.
        m_spool = other.m_spool;
        m_spool->reserve(static_cast<std::size_t>(m_size), true);
        m_counted = static_cast<std::size_t>(m_size);
    }
    // Across different spools the bytes are copied through append and counted under this spool.
    // other.clear then gives them back to its own spool.
    if (m_spool != other.m_spool) {
        other.read([this](std::string_view bytes) { append(bytes); });
        other.clear();
        return;
    }
    // The same spool: what is in memory stays counted against it, what is in its file stays there.
    for (Piece& piece : other.m_pieces) {
        if (piece.in_file) {
            append_file_piece(piece.offset, piece.length);
        } else {
            append_to_memory(piece.bytes);
        }
    }
    m_size += std::exchange(other.m_size, 0);
    m_counted += std::exchange(other.m_counted, 0);
    m_back = other.m_back;
    // With no pieces left, other's destructor has nothing to release or forget.
    other.m_pieces.clear();
}

bool SpoolBuffer::read(const std::function<void(std::string_view)>& sink) const {
    std::string block;
    for (const Piece& piece : m_pieces) {
        if (!piece.in_file) {
            sink(piece.bytes);
            continue;
        }
        // Sized once per piece; the last block of a piece uses only its first n bytes.
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece.length, read_block)));
        for (std::uint64_t done = 0; done < piece.length;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, read_block));
            if (!m_spool->read(piece.offset + done, block.data(), n)) {
                return false;
            }
            sink(std::string_view(block.data(), n));
            done += n;
        }
    }
    return true;
}

std::string SpoolBuffer::str() const {
    std::string all;
    all.reserve(static_cast<std::size_t>(m_size));
    (void)read([&](std::string_view bytes) { all.append(bytes); });
    return all;
}

void SpoolBuffer::clear() {
    if (m_spool) {
        // The file lengths are summed so a single forget returns them all, which may trigger the
        // truncation in forget.
        std::uint64_t in_file = 0;
        for (const Piece& piece : m_pieces) {
            in_file += piece.in_file ? piece.length : 0;
        }
        if (m_counted > 0) {
            m_spool->release(m_counted);
        }
        if (in_file > 0) {
            m_spool->forget(in_file);
        }
    }
    m_pieces.clear();
    m_size = 0;
    m_counted = 0;
}

std::ostream& operator<<(std::ostream& out, const SpoolBuffer& buffer) {
    return out << buffer.str();
}

}  // namespace util
