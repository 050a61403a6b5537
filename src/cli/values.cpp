#include "cli/values.hpp"

#include <array>
#include <limits>

namespace cli {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points beyond U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::expected<std::uint64_t, std::string> parse_max_arg_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::uint64_t value = 0;
    bool too_large = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            // Keep scanning: a bad digit further on is the better reason.
            too_large = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (too_large) {
        return std::unexpected("number too large to fit in target type");
    }
    return value;
}

std::expected<std::uint64_t, std::string> parse_concurrent(std::string_view text) {
    static constexpr std::string_view reason = "expected true, false, or a positive number";
    if (text == "true") {
        return 0;
    }
    if (text == "false") {
        return 1;
    }
    const auto number = parse_max_arg_length(text);
    if (!number || *number == 0 || *number > max_concurrent) {
        return std::unexpected(std::string(reason));
    }
    return *number;
}

namespace {

constexpr std::array<std::pair<std::string_view, StashScope>, 3> stash_names{{
    {"partial", StashScope::Partial},
    {"tracked", StashScope::Tracked},
    {"untracked", StashScope::Untracked},
}};

}  // namespace

std::optional<StashScope> parse_stash(std::string_view text) {
    for (const auto& [name, scope] : stash_names) {
        if (name == text) {
            return scope;
        }
    }
    return std::nullopt;
}

std::string_view stash_name(StashScope scope) {
    for (const auto& [name, value] : stash_names) {
        if (value == scope) {
            return name;
        }
    }
    return "partial";
}

}  // namespace cli
