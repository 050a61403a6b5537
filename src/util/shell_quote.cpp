/*
 * Quotes text as one POSIX sh word. Words are wrapped in single quotes, and each embedded quote
 * closes the quoting, adds an escaped quote and reopens it. The shown variant also writes control
 * bytes through printf.
 */
#include "util/shell_quote.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace util {
namespace {

bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text, Quoting quoting) {
    // WhenNeeded leaves a non-empty word bare only if every byte is safe.
    if (quoting == Quoting::WhenNeeded && !text.empty() && std::ranges::all_of(text, is_safe)) {
        return std::string(text);
    }
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string shell_quote_shown(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'') {
            quoted += "'\\''";
        } else if ((byte < 0x20 && c != '\n') || byte == 0x7f) {
            // Byte 0x1b becomes '"$(printf '\033')"': the command substitution sits in double
            // quotes, so its output joins the surrounding word.
            quoted += fmt::format("'\"$(printf '\\{:03o}')\"'", byte);
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace util
