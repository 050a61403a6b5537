#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

enum class Quoting : std::uint8_t {
    Always,      // every word in quotes, as git substitutes paths into the commands it runs
    WhenNeeded,  // words of only letters, digits and "_@%+=:,./-" stay bare, for a script people read
};

// `text` as one word of a POSIX sh command line: in single quotes, with each ' written as '\''.
// An empty word is always quoted, or it would vanish.
std::string shell_quote(std::string_view text, Quoting quoting = Quoting::Always);

// The same word (always quoted) fit to be shown on a terminal and pasted into any POSIX shell:
// control characters other than the line feed (escapes, tabs, which would start a completion
// when pasted) are written "$(printf '\NNN')" between the quoted parts, so none reaches the
// terminal raw; a line feed stays inside the quotes, where every shell takes it as it is.
std::string shell_quote_shown(std::string_view text);

}  // namespace util
