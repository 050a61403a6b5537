#include "util/shown.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Shown, QuotesPathsAsGitDoes) {
    struct Case {
        std::string path;
        const char* octal;  // core.quotePath true, git's default
        const char* kept;   // core.quotePath false
    };
    const Case cases[] = {
        {"src/a b.txt", "src/a b.txt", "src/a b.txt"},
        {"new\nline.txt", "\"new\\nline.txt\"", "\"new\\nline.txt\""},
        {"tab\there\r", "\"tab\\there\\r\"", "\"tab\\there\\r\""},
        {"q\"uote\\d", "\"q\\\"uote\\\\d\"", "\"q\\\"uote\\\\d\""},
        {"\x1b]52;c;aGk=\a.txt", "\"\\033]52;c;aGk=\\a.txt\"", "\"\\033]52;c;aGk=\\a.txt\""},
        {"\x1b[2J\b\x7f", "\"\\033[2J\\b\\177\"", "\"\\033[2J\\b\\177\""},
        {"caf\xc3\xa9.txt", "\"caf\\303\\251.txt\"", "caf\xc3\xa9.txt"},
        // C1 controls, as UTF-8 and as bare bytes, and bytes of no character.
        {"\xc2\x9b" "31m", "\"\\302\\23331m\"", "\"\\302\\23331m\""},
        {"\x9b" "31m\xff", "\"\\23331m\\377\"", "\"\\23331m\\377\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.octal);
        EXPECT_EQ(quote_path(c.path, NonAscii::Octal), c.octal);
        EXPECT_EQ(quote_path(c.path, NonAscii::Kept), c.kept);
    }
}

TEST(Shown, ClipsLongValuesOnACharacterBoundary) {
    EXPECT_EQ(clipped("short"), "short");
    EXPECT_EQ(clipped(std::string(100, 'a')), std::string(100, 'a'));
    EXPECT_EQ(clipped(std::string(59000, '*')), std::string(100, '*') + "... (59000 bytes)");
    // "é" is two bytes: cut before it rather than through it.
    EXPECT_EQ(clipped(std::string(99, 'a') + "\xc3\xa9" + "bc"), std::string(99, 'a') + "... (103 bytes)");
}

}  // namespace
}  // namespace util
