#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace util::utf8 {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9 \xe2\x9c\x94 \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\x80", false},          // overlong NUL
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
        {"a\x80" "b", false},         // lone continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid(c.text), c.valid);
        // What lossy makes is always valid, and valid text comes through unchanged.
        EXPECT_TRUE(is_valid(lossy(c.text)));
        if (c.valid) {
            EXPECT_EQ(lossy(c.text), c.text);
        }
    }
}

TEST(Utf8, DecodesReplacesAndEncodes) {
    const auto decoded = decode("\xe2\x9c\x94!", 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->code_point, U'\u2714');
    EXPECT_EQ(decoded->length, 3u);
    EXPECT_FALSE(decode("\xed\xa0\x80", 0).has_value());
    EXPECT_EQ(lossy("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(lossy("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");  // a truncated sequence, byte by byte
    std::string out;
    for (char32_t cp : {U'A', U'\u00e9', U'\u2714', U'\U0001F600'}) {
        append(out, cp);
    }
    EXPECT_EQ(out, "A\xc3\xa9\xe2\x9c\x94\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace util::utf8
