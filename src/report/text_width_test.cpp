/*
 * Tests column measurement, width-limited cutting and sanitising of status-line text, with cases
 * chosen for multibyte, wide, zero-width, escaped and invalid input.
 */
#include "report/text_width.hpp"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(TextWidth, CountsColumnsNotBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t width;
    };
    // The "glyphs" row is four one-column symbols plus three spaces, giving 7. The escape row
    // gives 0 + 1 + 0 + 1 + 1 = 3 because both escapes take no columns.
    const Case cases[] = {
        {"ascii", "eslint --fix", 12},
        {"glyphs", "✔ ❯ ⠋ —", 7},
        {"wide", "日本語", 6},
        {"combining accent", "e\xcc\x81", 1},
        {"escape sequences", "\x1b[31m✖\x1b[0m x", 3},
        {"invalid bytes count one each", "a\xff\xfe", 3},
        {"truncated sequence", "\xe6\x97", 2},
        {"emoji", "\xf0\x9f\x9a\x80", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_width(c.text), c.width);
    }
}

TEST(TextWidth, CutsWithoutSplittingCharactersOrColours) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t columns;
        std::string expected;
    };
    // At the edge, "ab" fills 2 columns and the escape after it is consumed whole and marks the
    // text as styled. The next "c" does not fit, so the cut keeps the escape and appends a reset.
    // With zero columns nothing fits and no reset is added, because no escape was seen.
    const Case cases[] = {
        {"fits", "abc", 3, "abc"},
        {"ascii", "abcdef", 4, "abcd"},
        {"multibyte", "✔✔✔✔", 2, "✔✔"},
        {"wide character does not fit half", "a日本", 2, "a"},
        {"colour closed after a cut", "\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\x1b[0m"},
        {"escape kept whole at the edge", "ab\x1b[2mcd", 2, "ab\x1b[2m\x1b[0m"},
        {"zero columns", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fit_to_width(c.text, c.columns);
        EXPECT_EQ(got, c.expected);
        // Every result must itself fit, whatever the case.
        EXPECT_LE(display_width(got), c.columns);
    }
}

TEST(TextWidth, SanitizesControlCharactersAndOptionallyInvalidBytes) {
    // The ESC byte becomes a space but "[2J" remains as plain printable text, so the terminal
    // receives no command.
    EXPECT_EQ(sanitize_line_text("a\nb\tc\x1b[2Jd\x7f", InvalidBytes::Keep), "a b c [2Jd ");
    EXPECT_EQ(sanitize_line_text("\xc2\x9b" "x", InvalidBytes::Keep), " x");  // C1 CSI
    EXPECT_EQ(sanitize_line_text("a\nb\tc", InvalidBytes::Keep, LineBreaks::Keep), "a\nb c");
    EXPECT_EQ(sanitize_line_text("caf\xe9 ✔", InvalidBytes::Keep), "caf\xe9 ✔");
    EXPECT_EQ(sanitize_line_text("caf\xe9 ✔", InvalidBytes::Replace), "caf\xef\xbf\xbd ✔");
}

}  // namespace
}  // namespace report
