/*
 * Converts git's EWAH compressed bitmaps to and from one bool per bit. read first checks the
 * header, the word count and the last run-length word's position against the buffer. It then walks
 * each run-length word: a run of one-words sets bits, a run of zero-words only advances, and the
 * literal words that follow are copied bit by bit. write packs the bits into 64-bit words and
 * greedily groups them into runs of clean words followed by literals, then appends everything
 * big-endian.
 */
#include "git/index/ewah.hpp"

#include "git/index/byte_order.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace git::ewah {
namespace {

// Bits 1-32 hold the run length and bits 33-63 the literal count; for example, rlw 0x200000005 has
// run bit 1, a run of 2 and 1 literal word.
constexpr std::uint64_t running_length(std::uint64_t rlw) { return (rlw >> 1) & 0xFFFF'FFFFull; }
constexpr std::uint64_t literal_words(std::uint64_t rlw) { return rlw >> 33; }
constexpr std::uint64_t max_running_length = 0xFFFF'FFFFull;
// Only 31 bits remain above bit 33, so this is the largest literal count one run-length word can
// hold.
constexpr std::uint64_t max_literal_words = (1ull << 31) - 1;

util::Error bad(std::string what) { return util::Error("ewah bitmap " + std::move(what)); }

}  // namespace

std::size_t Bitmap::count() const {
    return static_cast<std::size_t>(std::count(bits.begin(), bits.end(), true));
}

util::Result<Bitmap> read(std::span<const unsigned char> data, std::size_t max_bits, std::size_t& consumed) {
    if (data.size() < 8) {
        return util::fail(bad("header is truncated"));
    }
    const std::uint32_t bit_count = load_be32(data.data());
    const std::uint32_t word_count = load_be32(data.data() + 4);
    if (bit_count > max_bits) {
        return util::fail(bad(fmt::format("has {} bits where at most {} can be", bit_count, max_bits)));
    }
    // Counts 8 header bytes, 8 per word and the 4-byte trailer; word_count is widened to size_t
    // before it is multiplied.
    const std::size_t needed = 8 + std::size_t{word_count} * 8 + 4;
    if (data.size() < needed) {
        return util::fail(bad(fmt::format("of {} words runs past the end of its data", word_count)));
    }
    const std::uint32_t last_rlw = load_be32(data.data() + 8 + std::size_t{word_count} * 8);
    // With zero words the trailer position is not checked at all.
    if (word_count > 0 && last_rlw >= word_count) {
        return util::fail(bad("points its last run-length word outside its words"));
    }

    Bitmap bitmap;
    bitmap.bits.assign(bit_count, false);
    const unsigned char* words = data.data() + 8;
    std::size_t position = 0;  // in bits, of the next uncompressed word
    // Sets each one bit of `word` at `position` plus its index by clearing the lowest set bit each
    // pass; it advances 64 bits even for a zero word.
    auto set_word = [&](std::uint64_t word) -> util::Result<void> {
        for (; word != 0; word &= word - 1) {
            const std::size_t bit = position + static_cast<std::size_t>(__builtin_ctzll(word));
            if (bit >= bit_count) {
                return util::fail(bad(fmt::format("sets bit {} beyond its {} bits", bit, bit_count)));
            }
            bitmap.bits[bit] = true;
        }
        position += 64;
        return {};
    };
    for (std::size_t i = 0; i < word_count;) {
        const std::uint64_t rlw = load_be64(words + i * 8);
        ++i;
        const std::uint64_t run = running_length(rlw);
        // Bounds `position` by the bit count, so that it can never wrap.
        if (position / 64 + run > (std::size_t{bit_count} + 63) / 64) {
            return util::fail(bad("has a run beyond its bits"));
        }
        if ((rlw & 1) != 0) {
            for (std::uint64_t r = 0; r < run; ++r) {
                // Only the bits below bit_count are set in the last partial word; for example,
                // with 70 bits a run of 2 sets 64 bits and then 6 (mask 0x3F).
                const std::size_t valid = std::min<std::size_t>(64, bit_count - position);
                if (auto set = set_word(valid == 64 ? ~0ull : (1ull << valid) - 1); !set) {
                    return util::fail(set.error());
                }
            }
        } else {
            // A run of zero words sets nothing, because `bits` starts all false.
            position += run * 64;
        }
        const std::uint64_t literals = literal_words(rlw);
        // Keeps `i` within word_count, so literal words are never read past the stored words.
        if (literals > word_count - i) {
            return util::fail(bad("has more literal words than it stores"));
        }
        for (std::uint64_t l = 0; l < literals; ++l, ++i) {
            if (auto set = set_word(load_be64(words + i * 8)); !set) {
                return util::fail(set.error());
            }
        }
    }
    // `consumed` is written only on success.
    consumed = needed;
    return bitmap;
}

void write(const Bitmap& bitmap, std::string& out) {
    const std::size_t bit_count = bitmap.bits.size();
    std::vector<std::uint64_t> plain((bit_count + 63) / 64, 0);
    for (std::size_t i = 0; i < bit_count; ++i) {
        if (bitmap.bits[i]) {
            plain[i / 64] |= 1ull << (i % 64);
        }
    }

    // Each group is one run-length word: a run of all-zero or all-one words, then the literal
    // words up to the next run.
    std::vector<std::uint64_t> words;
    std::size_t last_rlw = 0;
    std::size_t i = 0;
    const auto clean = [](std::uint64_t w) { return w == 0 || w == ~0ull; };
    // A do-while, so an empty bitmap still writes one zero run-length word, giving a word count of
    // 1 and last_rlw 0.
    do {
        last_rlw = words.size();
        words.push_back(0);
        std::uint64_t run = 0;
        // The run's bit comes from the first remaining word; when that word is a literal, the run
        // is empty and the group holds only literals.
        const bool run_bit = i < plain.size() && plain[i] == ~0ull;
        // A clean word of the other bit, or a run at its maximum, ends the run, and the next pass
        // starts a new group.
        while (i < plain.size() && clean(plain[i]) && (plain[i] == ~0ull) == run_bit && run < max_running_length) {
            ++run;
            ++i;
        }
        std::uint64_t literals = 0;
        while (i < plain.size() && !clean(plain[i]) && literals < max_literal_words) {
            words.push_back(plain[i]);
            ++literals;
            ++i;
        }
        // Places the run bit at bit 0, the run at bits 1-32 and the literal count from bit 33, the
        // layout that running_length and literal_words decode.
        words[last_rlw] = (run_bit ? 1ull : 0ull) | (run << 1) | (literals << 33);
    } while (i < plain.size());

    char buffer[8];
    store_be32(buffer, static_cast<std::uint32_t>(bit_count));
    out.append(buffer, 4);
    store_be32(buffer, static_cast<std::uint32_t>(words.size()));
    out.append(buffer, 4);
    for (const std::uint64_t word : words) {
        store_be64(buffer, word);
        out.append(buffer, 8);
    }
    store_be32(buffer, static_cast<std::uint32_t>(last_rlw));
    out.append(buffer, 4);
}

}  // namespace git::ewah
