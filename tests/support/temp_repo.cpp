/*
 * Sets up throwaway directories and git repositories for tests. TempDir creates a unique directory
 * under the system temporary directory and deletes it unless the current test failed; TempRepo
 * puts a private home and the repository inside one. Every command goes through run with test_env,
 * so git sees only that home's configuration and a fixed identity and date. The file helpers take
 * paths relative to the repository root.
 */
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "frondelle-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // canonical resolves any symbolic links in the temporary directory's path, so m_path is the
    // directory's real location.
    m_path = fs::canonical(templ);
}

TempDir::~TempDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A failed test keeps its directory for inspection and prints where it is.
    if (test != nullptr && test->result() != nullptr && test->result()->Failed()) {
        std::fprintf(stderr, "kept test directory %s\n", m_path.c_str());
        return;
    }
    std::error_code ec;
    // Make everything writable first: tests create read-only files and directories.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because fs::permissions follows them and would change their targets,
        // which may lie outside this directory.
        if (!it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(m_path, ec);
}

std::map<std::string, std::optional<std::string>> test_env(const fs::path& home) {
    // nullopt entries remove inherited variables; fixed names and dates make commits of the same
    // content get the same ids on every run.
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()},
        {"GIT_AUTHOR_NAME", "Test Author"},
        {"GIT_AUTHOR_EMAIL", "author@example.com"},
        {"GIT_COMMITTER_NAME", "Test Committer"},
        {"GIT_COMMITTER_EMAIL", "committer@example.com"},
        {"GIT_AUTHOR_DATE", "2020-01-01T00:00:00Z"},
        {"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_CEILING_DIRECTORIES", std::nullopt},
        {"TERM", "dumb"},
        {"NO_COLOR", std::nullopt},
        {"CLICOLOR", std::nullopt},
        {"CLICOLOR_FORCE", std::nullopt},
        {"CI", std::nullopt},
        {"FRONDELLE", std::nullopt},
        {"FRONDELLE_SKIP", std::nullopt},
        {"LC_ALL", "C.UTF-8"},
    };
}

TempRepo::TempRepo() : TempRepo("") {}

TempRepo::TempRepo(std::string_view init_flags) {
    m_home = m_dir.path() / "home";
    m_root = m_dir.path() / "repo";
    fs::create_directories(m_home);
    fs::create_directories(m_root);
    std::vector<std::string> argv{"git", "init", "-q", "-b", "main"};
    // The flags form a single argument.
    if (!init_flags.empty()) {
        argv.emplace_back(init_flags);
    }
    argv.push_back(m_root.string());
    auto result = run(argv, m_dir.path());
    if (result.status != 0) {
        throw std::runtime_error("git init failed: " + result.err);
    }
    // A bare repository gets no user configuration.
    if (init_flags != "--bare") {
        git({"config", "user.name", "Test User"});
        git({"config", "user.email", "test@example.com"});
        git({"config", "core.autocrlf", "false"});
    }
}

ProcessResult TempRepo::run(const std::vector<std::string>& argv, const fs::path& cwd,
                            const std::map<std::string, std::optional<std::string>>& extra_env) const {
    ProcessOptions options;
    // extra_env is applied last, so it can override, or with nullopt remove, anything test_env
    // sets.
    options.cwd = cwd.empty() ? m_root : cwd;
    options.env = test_env(m_home);
    for (const auto& [k, v] : extra_env) {
        options.env[k] = v;
    }
    return run_process(argv, options);
}

ProcessResult TempRepo::git_result(std::initializer_list<std::string_view> args) const {
    std::vector<std::string> argv{"git"};
    for (auto a : args) {
        argv.emplace_back(a);
    }
    return run(argv);
}

std::string TempRepo::git(std::initializer_list<std::string_view> args) const {
    auto result = git_result(args);
    if (result.status != 0) {
        std::string command = "git";
        for (auto a : args) {
            command += " ";
            command += a;
        }
        // The failure is recorded before throwing, so the test fails even if the exception is
        // caught.
        ADD_FAILURE() << command << " failed (" << result.status << "): " << result.err;
        throw std::runtime_error(command + " failed: " + result.err);
    }
    return result.out;
}

std::string TempRepo::rev_parse(std::string_view spec) const {
    // git output ends in a line feed, which trim_end removes.
    return trim_end(git({"rev-parse", spec}));
}

void TempRepo::write(std::string_view rel, std::string_view content, bool executable) const {
    const fs::path path = m_root / std::string(rel);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Modes are set explicitly so the umask does not decide them.
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string TempRepo::read(std::string_view rel) const {
    std::ifstream in(m_root / std::string(rel), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + std::string(rel));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempRepo::exists(std::string_view rel) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(m_root / std::string(rel), ec));
}

void TempRepo::remove(std::string_view rel) const {
    // remove_all also deletes whole directories; a missing path is not an error.
    fs::remove_all(m_root / std::string(rel));
}

void TempRepo::symlink(std::string_view target, std::string_view rel) const {
    const fs::path path = m_root / std::string(rel);
    fs::create_directories(path.parent_path());
    fs::create_symlink(std::string(target), path);
}

void TempRepo::commit_files(std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                            std::string_view message) const {
    for (const auto& [rel, content] : files) {
        write(rel, content);
        git({"add", "--", rel});
    }
    // --allow-empty lets the commit succeed when the files change nothing or the list is empty.
    git({"commit", "-q", "--allow-empty", "-m", message});
}

}  // namespace test_support
