#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How values taken from outside (file names, patterns) are written into the program's messages,
// so that none of them can take the terminal over or drown a message.
namespace util {

// How non-ASCII bytes of a path are shown, as git's `core.quotePath` decides.
enum class NonAscii : std::uint8_t {
    Octal,  // every byte from 0x80 up as an octal escape (git's default)
    Kept,   // UTF-8 characters kept as they are, except C1 controls and bytes of no character
};

// The way paths are quoted for the rest of the process: set once the repository's
// `core.quotePath` is known (until then, and without a repository, git's default).
void set_path_quoting(NonAscii non_ascii);

// `path` as git shows a path: unchanged when it is plain; otherwise in double quotes, with C
// escapes (\n, \t, \", \\ ...) and octal escapes for every other control byte (and, by the
// quoting set, for non-ASCII bytes). A name holding an escape sequence, a carriage return or a
// line feed so shows as what it is, and cannot pass for a second entry.
std::string quote_path(std::string_view path);
std::string quote_path(std::string_view path, NonAscii non_ascii);

// `value` when it is short; otherwise its first `limit` bytes (never part of a UTF-8 character),
// "..." and its whole length: a 60 KB pattern must not make a 60 KB error line.
std::string clipped(std::string_view value, std::size_t limit = 100);

}  // namespace util
