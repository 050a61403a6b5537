/*
 * Checks that AtomicFile leaves its target untouched until commit, leaves no other file behind
 * whether or not it commits, and sets the mode either exactly or through the process umask. It
 * also checks the error text read_file gives for a missing path.
 */
#include "util/io.hpp"

#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace util {
namespace {

namespace fs = std::filesystem;

// The order of directory_iterator is unspecified, so callers compare only a count or a one-name
// list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Binary mode writes the bytes unchanged, and the temporary stream is flushed and closed by the
// end of this statement.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(AtomicFile, TheTargetChangesOnlyOnCommitAndNothingIsLeftBehind) {
    test_support::TempDir dir;
    const fs::path target = dir.path() / "file.txt";
    write_text(target, "old\n");
    {
        auto file = AtomicFile::create(target, 0644, Permissions::Exactly);
        ASSERT_TRUE(file) << file.error().to_string();
        ASSERT_TRUE(file->write("new\n"));
        EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and the temporary file beside it
        // The closing brace destroys the file without a commit, and the target must still hold
        // "old\n" afterwards.
        EXPECT_EQ(read_file(target).value(), "old\n");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(read_file(target).value(), "old\n");

    {
        auto file = AtomicFile::create(target, 0600, Permissions::Exactly);
        ASSERT_TRUE(file) << file.error().to_string();
        ASSERT_TRUE(file->write("new\n"));
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(read_file(target).value(), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.txt"});

    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(AtomicFile, PermissionsAreExactOrUnderTheUmask) {
    test_support::TempDir dir;
    // With umask 027, UnderUmask clears group write and every bit for others, so 0777 gives 0750
    // and 0666 gives 0640; Exactly ignores the umask.
    const mode_t saved = ::umask(027);
    struct Case {
        Permissions permissions;
        mode_t asked;
        mode_t expected;
    };
    const Case cases[] = {
        {Permissions::Exactly, 0755, 0755},
        {Permissions::Exactly, 0600, 0600},
        {Permissions::UnderUmask, 0777, 0750},
        {Permissions::UnderUmask, 0666, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Every case reuses the same target, so from the second case on, commit replaces an
        // existing file and the new mode must still show.
        const fs::path target = dir.path() / "file";
        auto file = AtomicFile::create(target, c.asked, c.permissions);
        ASSERT_TRUE(file) << file.error().to_string();
        ASSERT_TRUE(file->write("x"));
        ASSERT_TRUE(file->commit());
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    ::umask(saved);
}

}  // namespace
}  // namespace util
