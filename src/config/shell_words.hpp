#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace config {

// Splits a command line into words by POSIX shell quoting, without any expansion:
// - space, tab and newline separate words;
// - single quotes keep everything up to the next single quote literally;
// - in double quotes a backslash escapes `$`, a backquote, `"`, `\` and a newline (the newline
//   is then dropped); before anything else it stays;
// - outside quotes a backslash makes the next character literal, a backslash-newline pair
//   vanishes and a backslash at the very end stays;
// - pieces touching each other form one word, and `''` or `""` is an empty word;
// - `#` at the start of a word comments out the rest of the line.
// An unclosed quote, or a backslash ending the text inside double quotes, is the error
// "missing closing quote".
util::Result<std::vector<std::string>> split_shell_words(std::string_view line);

}  // namespace config
