#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// Reads one environment variable; nullopt when it is unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view)>;

// Whether colours and dim may be written to a stream. Checked in this order:
//  1. `NO_COLOR` set to a non-empty value: never.
//  2. `CLICOLOR_FORCE` set to a non-empty value other than "0": always, even into a file or pipe.
//  3. `CLICOLOR` equal to "0": never.
//  4. Otherwise only on a terminal whose `TERM` is not "dumb".
bool styles_enabled(bool is_terminal, const GetEnv& getenv);

// Whether the terminal can be expected to draw the Unicode glyphs. True when any of:
//  - `CI`, `WT_SESSION` or `TERMINUS_SUBLIME` is set to non-empty, valid UTF-8 text;
//  - `ConEmuTask` is "{cmd::Cmder}";
//  - `TERM_PROGRAM` is "Terminus-Sublime" or "vscode";
//  - `TERM` is "xterm-256color", "alacritty", "rxvt-unicode" or "rxvt-unicode-256color";
//  - `TERMINAL_EMULATOR` is "JetBrains-JediTerm";
//  - the character type locale is UTF-8: the first non-empty one of `LC_ALL`, `LC_CTYPE` and
//    `LANG` contains "UTF-8" or "utf8" (any case). Most Unix terminals run in such a locale
//    without setting any of the variables above.
// The comparisons other than the locale's are exact and case-sensitive.
bool unicode_supported(const GetEnv& getenv);

// The symbols a display draws with: one set for terminals that render Unicode, one in plain
// characters that every terminal font has.
struct Glyphs {
    std::string_view completed;
    std::string_view failed;
    std::string_view warning;
    std::string_view pending;
    std::string_view pointer;  // a line with children, and the separator of a line's path
    std::string_view cancelled;
    std::string_view dash;     // in front of a line's detail
    std::string_view ellipsis; // stands for lines left out
    // Spinner frames; the last one is the finished frame and is not part of the cycle.
    const std::string_view* spinner;
    std::size_t spinner_len;
};

const Glyphs& unicode_glyphs();
const Glyphs& fallback_glyphs();

enum class Style { Dim, Red, Green, Yellow };

// `text` wrapped in the escape sequences of `style` when `enabled`, unchanged otherwise.
std::string paint(Style style, std::string_view text, bool enabled);

}  // namespace report
