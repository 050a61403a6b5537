#include "workflow/hidden_edits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace workflow {
namespace {

// The staged text, and the user's version of it with an edit on line 10 left unstaged.
const std::string staged = "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n";
const std::string unstaged =
    "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nNOT-FOR-THIS-COMMIT\n";

// One row: the three texts, passed as they stand, and whether the result is expected to hold
// hidden work.
struct Case {
    const char* name;
    std::string staged;
    std::string unstaged;
    std::string result;
    bool holds;
};

TEST(HiddenEdits, TellsReturnedWorkFromTheCommandsOwnChanges) {
    // The binary row builds its strings with explicit lengths (4 and 11), so the leading NUL byte
    // is kept rather than ending the text.
    const Case cases[] = {
        {"untouched", staged, unstaged, staged, false},
        {"formatter changes another line", staged, unstaged,
         "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline seven\nline 8\nline 9\nline 10\n", false},
        {"formatter rewrites the line the user changed, its own way", staged, unstaged,
         "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline ten\n", false},
        {"editor saves the user's version", staged, unstaged, unstaged, true},
        // The user made the formatter's own fix and left it unstaged: the same bytes as above.
        {"formatter makes exactly the user's unstaged change", "y\nline 7\n", "y\nline seven\n", "y\nline seven\n",
         true},
        {"editor saves the user's version plus a typed line", staged, unstaged, unstaged + "typed\n", true},
        {"editor saves it after the formatter ran", staged, unstaged,
         "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline seven\nline 8\nline 9\nNOT-FOR-THIS-COMMIT\n",
         true},
        {"an added line without a final line feed, then one typed after it", "a\n", "a\nsecret", "a\nsecret\ntyped\n",
         true},
        {"an unstaged deletion saved back", "keep\ndrop me\nkeep\n", "keep\nkeep\n", "keep\nkeep\nmore\n", true},
        {"a formatter rewriting a line the user deleted", "keep\ndrop me\nkeep\n", "keep\nkeep\n",
         "keep\nDROP ME\nkeep\n", false},
        {"blank lines alone are the formatter's to add", "a\nb\n", "a\n\nb\n", "a\n\nb\n", false},
        {"typing goes on inside the line the user changed", "A\nb\ng\n", "A\nb\nG\n", "A\nb\nGtyped\n", true},
        {"typing inside the changed line, without a final line feed", "A\ng", "A\nG", "A\nGtyped", true},
        {"binary content is compared as it is", std::string("\0\1\2\n", 4), std::string("\0\1\2\nsecret\n", 11),
         std::string("\0\1\2\nsecret\n", 11), true},
    };
    for (const Case& c : cases) {
        auto holds = holds_hidden_changes(c.staged, c.unstaged, c.result);
        // ASSERT stops the test at the first error result, because the next line dereferences the
        // result.
        ASSERT_TRUE(holds) << c.name << ": " << holds.error().to_string();
        // EXPECT carries on after a wrong answer, so one run reports every row that disagrees.
        EXPECT_EQ(*holds, c.holds) << c.name;
    }
}

}  // namespace
}  // namespace workflow
