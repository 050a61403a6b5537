#pragma once

#include "cli/opts.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The largest `--concurrent` bound the task limiter can hold. Larger numbers are rejected like
// any other bad value instead of being capped, so that a typo never turns into a surprise.
inline constexpr std::uint64_t max_concurrent = (std::uint64_t{1} << 61) - 1;

// The value parsers of the options that take a value. On failure the error is the reason shown
// after the option's name.
//
// `--concurrent`: "true" -> 0 (no bound), "false" -> 1, a positive decimal number up to
// `max_concurrent` -> itself; anything else is "expected true, false, or a positive number".
std::expected<std::uint64_t, std::string> parse_concurrent(std::string_view text);

// `--max-arg-length`: an unsigned decimal number with an optional leading '+'; 0 is allowed.
std::expected<std::uint64_t, std::string> parse_max_arg_length(std::string_view text);

// `--stash`: one of the names of `StashScope`, case-sensitive.
std::optional<StashScope> parse_stash(std::string_view text);
std::string_view stash_name(StashScope scope);

}  // namespace cli
