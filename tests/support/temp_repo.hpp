#pragma once

#include "support/process.hpp"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// A directory under the system's temp directory, removed when the test passed and kept (and its
// path printed) when it failed, so a failing case can be inspected.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The controlled environment every test process gets: a private HOME, no system or global git
// configuration, a fixed identity and dates, no terminal.
std::map<std::string, std::optional<std::string>> test_env(const std::filesystem::path& home);

// A git repository in a temporary directory, built with the `git` command.
class TempRepo {
public:
    // A non-bare repository with a fixed identity in its configuration, on branch "main".
    TempRepo();
    explicit TempRepo(std::string_view init_flags);

    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& home() const { return m_home; }
    std::map<std::string, std::optional<std::string>> env() const { return test_env(m_home); }

    // Runs `git <args>` in the working tree; fails the test (throws) on a non-zero exit.
    std::string git(std::initializer_list<std::string_view> args) const;
    // `git rev-parse <spec>` without the line feed: an object id.
    std::string rev_parse(std::string_view spec) const;
    // Runs `git <args>` and returns the whole result, whatever the status.
    ProcessResult git_result(std::initializer_list<std::string_view> args) const;
    // Runs a command with the repository's environment in `cwd` (default: the root).
    ProcessResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                      const std::map<std::string, std::optional<std::string>>& extra_env = {}) const;

    void write(std::string_view rel, std::string_view content, bool executable = false) const;
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    void remove(std::string_view rel) const;
    void symlink(std::string_view target, std::string_view rel) const;
    // Writes and stages the files, then commits them with `message`.
    void commit_files(std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                      std::string_view message = "commit") const;

private:
    TempDir m_dir;
    std::filesystem::path m_root;
    std::filesystem::path m_home;
};

}  // namespace test_support
