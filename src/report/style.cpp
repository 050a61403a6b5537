/*
 * Decides whether output may carry colours and whether Unicode glyphs can be drawn, by reading
 * environment variables through a caller-supplied GetEnv, so callers and tests control what is
 * seen. The two glyph sets and the SGR wrapping in paint are picked by callers from those two
 * answers. Both glyph sets are built once on first use and refer to string literals and
 * namespace-scope arrays, so every view they hold stays valid for the whole program.
 */
#include "report/style.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace report {
namespace {

// An unset variable and one set to "" are treated alike; this is why an empty NO_COLOR is ignored.
bool non_empty(const GetEnv& getenv, std::string_view name) {
    auto value = getenv(name);
    return value && !value->empty();
}

// Exact, case-sensitive byte comparison; an unset variable never matches, not even an expected "".
bool equals(const GetEnv& getenv, std::string_view name, std::string_view expected) {
    auto value = getenv(name);
    return value && *value == expected;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    // Folds each byte separately with std::tolower, so only single-byte letters compare
    // case-insensitively; "de_DE.Utf8" matches "utf8".
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    return it != haystack.end();
}

bool utf8_locale(const GetEnv& getenv) {
    // The C library resolves the character type from the first of these that is set and
    // non-empty; the later ones are then ignored, even when they name UTF-8.
    for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto value = getenv(name);
        if (value && !value->empty()) {
            // Both spellings are needed because neither contains the other: "en_US.UTF-8" has the
            // hyphen, "de_DE.utf8" does not.
            return contains_ignoring_case(*value, "UTF-8") || contains_ignoring_case(*value, "utf8");
        }
    }
    return false;
}

// Kept at namespace scope with static storage because Glyphs stores only a pointer and a length
// into these arrays.
constexpr std::array<std::string_view, 10> unicode_spinner{"⠋", "⠙", "⠹", "⠸", "⠼",
                                                            "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<std::string_view, 4> fallback_spinner{"-", "\\", "|", "/"};

}  // namespace

bool styles_enabled(bool is_terminal, const GetEnv& getenv) {
    if (non_empty(getenv, "NO_COLOR")) {
        return false;
    }
    // Any non-empty value other than "0" forces, so "yes" forces too. This check comes after
    // NO_COLOR, which therefore wins over it.
    if (auto force = getenv("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") {
        return true;
    }
    // Only the exact value "0" disables; CLICOLOR=1 forces nothing and falls through to the
    // terminal test.
    if (equals(getenv, "CLICOLOR", "0")) {
        return false;
    }
    // An unset TERM is not "dumb", so a terminal without TERM still gets colours.
    return is_terminal && !equals(getenv, "TERM", "dumb");
}

bool unicode_supported(const GetEnv& getenv) {
    for (std::string_view name : {"CI", "WT_SESSION", "TERMINUS_SUBLIME"}) {
        // A value that is not text counts as unset.
        if (auto value = getenv(name); value && !value->empty() && util::utf8::is_valid(*value)) {
            return true;
        }
    }
    // The chain short-circuits, so the locale scan runs only when none of the exact matches hit.
    return equals(getenv, "ConEmuTask", "{cmd::Cmder}") ||
           equals(getenv, "TERM_PROGRAM", "Terminus-Sublime") ||
           equals(getenv, "TERM_PROGRAM", "vscode") || equals(getenv, "TERM", "xterm-256color") ||
           equals(getenv, "TERM", "alacritty") || equals(getenv, "TERM", "rxvt-unicode") ||
           equals(getenv, "TERM", "rxvt-unicode-256color") ||
           equals(getenv, "TERMINAL_EMULATOR", "JetBrains-JediTerm") || utf8_locale(getenv);
}

const Glyphs& unicode_glyphs() {
    // A function-local static is initialised once on first call, and the returned reference stays
    // valid afterwards.
    static const Glyphs glyphs{"✔", "✖", "⚠", "◼", "❯", "⊘", "—", "…", unicode_spinner.data(),
                               unicode_spinner.size()};
    return glyphs;
}

const Glyphs& fallback_glyphs() {
    // cancelled and dash share the same plain "-".
    static const Glyphs glyphs{"√", "×", "‼", "■", ">", "-", "-", "...", fallback_spinner.data(),
                               fallback_spinner.size()};
    return glyphs;
}

std::string paint(Style style, std::string_view text, bool enabled) {
    if (!enabled) {
        return std::string(text);
    }
    std::string_view start;
    switch (style) {
        case Style::Dim: start = "\x1b[2m"; break;      // SGR 2: faint
        case Style::Red: start = "\x1b[31m"; break;     // SGR 31: red foreground
        case Style::Green: start = "\x1b[32m"; break;   // SGR 32: green foreground
        case Style::Yellow: start = "\x1b[33m"; break;  // SGR 33: yellow foreground
    }
    std::string out;
    // The extra 4 bytes are the reset sequence, so for Red and "x" the reservation is exactly 5 +
    // 1 + 4 = 10 bytes.
    out.reserve(start.size() + text.size() + 4);
    out.append(start);
    out.append(text);
    out.append("\x1b[0m");  // SGR 0: back to the terminal's default rendition
    return out;
}

}  // namespace report
