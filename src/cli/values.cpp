/*
 * Turns the text values of command-line options into numbers or a StashScope, and reports a bad
 * value as a reason string. `parse_concurrent` reuses the decimal parser of `--max-arg-length` and
 * then narrows its range. One stash table serves both directions of the name mapping.
 */
#include "cli/values.hpp"

#include <array>
#include <limits>

namespace cli {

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
        // Rejects a digit before the multiply can wrap: with value 1844674407370955161 and digit
        // 6, (max - 6) / 10 is 1844674407370955160, so too_large is set. Once set, it stays set
        // and value stops growing.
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
    // Every error of the decimal parser, as well as 0 or a number above max_concurrent, becomes
    // this one reason. A leading '+' is accepted, so "+4" gives 4.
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
    // Reached only for a value that stash_names does not list.
    return "partial";
}

}  // namespace cli
