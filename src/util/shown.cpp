#include "util/shown.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <atomic>

namespace util {
namespace {

std::atomic<NonAscii> path_quoting{NonAscii::Octal};

// The C escape git writes for `byte`, or 0 when it writes octal.
char c_escape(unsigned char byte) {
    switch (byte) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\v': return 'v';
        case '\f': return 'f';
        case '\r': return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

bool is_plain_ascii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

void escape(std::string& out, unsigned char byte) {
    if (const char c = c_escape(byte)) {
        out += '\\';
        out += c;
    } else {
        out += fmt::format("\\{:03o}", byte);
    }
}

}  // namespace

void set_path_quoting(NonAscii non_ascii) {
    path_quoting.store(non_ascii, std::memory_order_relaxed);
}

std::string quote_path(std::string_view path) {
    return quote_path(path, path_quoting.load(std::memory_order_relaxed));
}

std::string quote_path(std::string_view path, NonAscii non_ascii) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (is_plain_ascii(byte)) {
            out += path[i++];
            continue;
        }
        if (byte >= 0x80 && non_ascii == NonAscii::Kept) {
            // A whole character that is no C1 control (U+0080 to U+009F, which terminals obey as
            // escape sequences) stays as it is.
            if (const auto decoded = utf8::decode(path, i); decoded && decoded->code_point >= 0xa0) {
                out.append(path.substr(i, decoded->length));
                i += decoded->length;
                continue;
            }
        }
        quoted = true;
        escape(out, byte);
        ++i;
    }
    return quoted ? "\"" + out + "\"" : out;
}

std::string clipped(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) {
        return std::string(value);
    }
    std::size_t end = limit;
    // Back to the start of a character: a continuation byte is 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) {
        --end;
    }
    return fmt::format("{}... ({} bytes)", value.substr(0, end), value.size());
}

}  // namespace util
