#pragma once

#include "support/temp_repo.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace test_support {

// Everything a user can observe of a repository's uncommitted state: every file of the working
// tree (type, permission bits, content or link target), the index with its flags as git shows
// them, the stash list, and the files of the git directory that are not objects or references
// (lock files and anything else a crashed process could leave behind).
struct RepoSnapshot {
    std::map<std::string, std::string> files;
    std::string index;
    std::string stash;
    std::map<std::string, std::string> git_dir;

    friend bool operator==(const RepoSnapshot&, const RepoSnapshot&) = default;
};

RepoSnapshot take_snapshot(const TempRepo& repo, const std::filesystem::path& root = {});

// What differs between `expected` and `actual`, one line per difference; empty when they agree.
std::string snapshot_difference(const RepoSnapshot& expected, const RepoSnapshot& actual);

// The identity of every working-tree file as the file system sees it (inode, modification time
// and change time), to tell a file that was rewritten from one that was left alone.
std::map<std::string, std::string> file_identities(const std::filesystem::path& root);

}  // namespace test_support
