#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Windows rules of a program search: how a PATH value is split and joined, and which file
// names a program word stands for under PATHEXT. Plain text functions, built on every system so
// that their rules run under the tests everywhere.
namespace sys {

// The entries of a Windows PATH value: separated by ';', where a part in double quotes may hold
// ';' (the quotes are not part of the entry); empty entries are left out.
std::vector<std::string> split_windows_path(std::string_view value);

// `entries` joined into one Windows PATH value, an entry holding ';' in double quotes; nullopt
// when an entry holds a double quote, which no PATH value can carry.
std::optional<std::string> join_windows_path(std::span<const std::string> entries);

// The file names that running `word` may start, in the order they are tried in each directory:
// `word` itself only when its extension is one of PATHEXT's (a file without one, such as the
// shell script npm installs beside its .cmd wrapper, is not something Windows can start), then
// `word` with each of PATHEXT's extensions. `pathext` is the variable's value (nullopt or empty:
// Windows' own default, .COM;.EXE;.BAT;.CMD); extensions compare in any case.
std::vector<std::string> windows_program_names(std::string_view word, std::optional<std::string_view> pathext);

}  // namespace sys
