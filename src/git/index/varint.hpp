#pragma once

#include <cstdint>
#include <optional>
#include <string>

// git's variable-width integers (the offset encoding of OFS_DELTA pack entries), used by index
// version 4 and the untracked cache: seven bits a byte, most significant group first, the top bit
// set on every byte but the last, and each continuation adding one so that no value has two forms.
namespace git::varint {

// Decodes one integer at `p`, never reading at or past `end`; advances `p`. nullopt when the
// bytes end first or the value does not fit in 64 bits.
inline std::optional<std::uint64_t> decode(const unsigned char*& p, const unsigned char* end) {
    if (p == end) {
        return std::nullopt;
    }
    unsigned char byte = *p++;
    std::uint64_t value = byte & 0x7F;
    while ((byte & 0x80) != 0) {
        if (p == end || value >= (std::uint64_t{1} << 56) - 1) {
            return std::nullopt;
        }
        byte = *p++;
        value = ((value + 1) << 7) | (byte & 0x7F);
    }
    return value;
}

inline void encode(std::uint64_t value, std::string& out) {
    char bytes[10];
    std::size_t first = sizeof bytes - 1;
    bytes[first] = static_cast<char>(value & 0x7F);
    while ((value >>= 7) != 0) {
        --value;
        bytes[--first] = static_cast<char>(0x80 | (value & 0x7F));
    }
    out.append(bytes + first, sizeof bytes - first);
}

}  // namespace git::varint
