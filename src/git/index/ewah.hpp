#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// git's compressed bitmaps (EWAH, 64-bit words), as the split index, the untracked cache and the
// file-system monitor data store them: a 32-bit bit count, a 32-bit word count, that many 64-bit
// words, and the 32-bit position of the last run-length word, all big-endian. Each run-length word
// holds a run bit (bit 0), a run of clean words of that bit (bits 1-32) and the number of literal
// words that follow it (bits 33-63); bit n of the bitmap is bit n % 64 of uncompressed word n / 64.
namespace git::ewah {

// A bitmap expanded to one bool per bit, so positions can be tested directly.
struct Bitmap {
    std::vector<bool> bits;  // bits.size() is the stored bit count

    bool test(std::size_t position) const { return position < bits.size() && bits[position]; }
    std::size_t count() const;
};

// Reads one bitmap of at most `max_bits` bits from the front of `data`; `consumed` receives its
// length in bytes. Never reads past `data`: a bitmap that claims more bits than it may, more words
// than there are, runs past its bit count or points its last run-length word outside its words is
// an error ("ewah bitmap ...").
util::Result<Bitmap> read(std::span<const unsigned char> data, std::size_t max_bits, std::size_t& consumed);

// Appends the serialised form of `bitmap` to `out`.
void write(const Bitmap& bitmap, std::string& out);

}  // namespace git::ewah
