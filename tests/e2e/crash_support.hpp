#pragma once

// Helpers of the end-to-end tests that interrupt runs and recover from them.

#include "support/process.hpp"
#include "support/repo_snapshot.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempRepo;

// A command that announces it runs (../started), waits until the test says go (../go) and exits
// with the status written there. It gives up after about twenty seconds, so that a run that
// should have been refused fails the test instead of hanging it.
inline constexpr const char* waiting_command =
    "#!/bin/sh\ntouch ../started\ni=0\n"
    "while [ ! -e ../go ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i + 1)); done\n"
    "[ -e ../go ] || exit 9\nexit $(cat ../go)\n";

inline ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args = {}, const fs::path& cwd = {},
                               const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), FRONDELLE_BINARY);
    return repo.run(args, cwd, env);
}

// The same program, killed with SIGKILL at the checkpoints `crash_at` names ("a>b": at b once a
// was passed).
inline ProcessResult frondelle_crashing_at(const TempRepo& repo, const std::string& crash_at,
                                           std::vector<std::string> args = {}, const fs::path& cwd = {}) {
    args.insert(args.begin(), FRONDELLE_CRASHABLE);
    return repo.run(args, cwd, {{"FRONDELLE_CRASH_AT", crash_at}});
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The id shown in "... `frondelle recover <id>`" (the last such hint in `text`), or "".
inline std::string recover_id_in(const std::string& text) {
    static const std::regex hint("`frondelle recover ([0-9a-f]+)`");
    std::string id;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), hint); it != std::sregex_iterator(); ++it) {
        id = (*it)[1];
    }
    return id;
}

inline unsigned permissions(const TempRepo& repo, const std::string& rel) {
    struct stat st{};
    if (::lstat((repo.root() / rel).c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

inline void set_permissions(const TempRepo& repo, const std::string& rel, unsigned mode) {
    fs::permissions(repo.root() / rel, static_cast<fs::perms>(mode));
}

// Every stash entry as "<full id> <subject>", newest first.
inline std::vector<std::string> stash_entries(const TempRepo& repo) {
    std::vector<std::string> entries;
    const std::string text = repo.git({"stash", "list", "--format=%H %s"});
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        entries.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return entries;
}

// After a recover: the repository is as `before` shows it, and the stash holds nothing but the
// entries that keep what changed during the run (a formatter's fixes, which no backup held).
inline void expect_recovered_as_before(const TempRepo& repo, const test_support::RepoSnapshot& before,
                                       const std::string& context = {}) {
    auto after = test_support::take_snapshot(repo);
    for (const auto& entry : stash_entries(repo)) {
        EXPECT_TRUE(entry.ends_with(" frondelle: changes made during the run")) << entry;
    }
    after.stash = before.stash;
    EXPECT_EQ(test_support::snapshot_difference(before, after), "") << context;
}

// The entries that are backups of runs (not the changes a run saved).
inline std::size_t backup_count(const TempRepo& repo) {
    std::size_t count = 0;
    for (const auto& entry : stash_entries(repo)) {
        count += entry.ends_with(" frondelle automatic backup") ? 1 : 0;
    }
    return count;
}

// git's own consistency check, dangling objects aside (a dropped stash entry leaves some).
inline std::string fsck_problems(const TempRepo& repo) {
    auto result = repo.git_result({"fsck", "--no-dangling", "--no-progress"});
    return result.status == 0 ? result.out : "exit " + std::to_string(result.status) + ": " + result.out + result.err;
}

}  // namespace e2e
