/*
 * Reads and writes 16-, 32- and 64-bit unsigned integers most significant byte first, one byte at
 * a time, so the result is the same at any alignment and on any host byte order.
 */
#pragma once

#include <cstdint>

// Big-endian integers at unaligned addresses, as git's on-disk formats store them.
namespace git {

inline std::uint16_t load_be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const unsigned char* p) {
    // The first four bytes are the high half: bytes 00 00 00 01 00 00 00 02 give 0x100000002.
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}
inline void store_be32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v >> (24 - 8 * i));
    }
}
inline void store_be64(char* p, std::uint64_t v) {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace git
