/*
 * Records a repository's observable state as strings and maps so a test can compare before and
 * after. take_snapshot walks the working tree with describe, asks git for the index and stash
 * texts, and walks the git directory keeping only each entry's kind. snapshot_difference renders
 * mismatches line by line, and file_identities walks the same tree recording inode and times
 * instead of content.
 */
#include "support/repo_snapshot.hpp"
#include "sys/files.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace test_support {
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat, so links are described by their target text rather than followed. Examples: "dir 0755",
// "file 0644 hello", "link -> a.txt"; other types show the whole st_mode in octal.
std::string describe(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return "unreadable";
    }
    const auto perms = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        return "link -> " + fs::read_symlink(path).string();
    }
    if (S_ISDIR(st.st_mode)) {
        return fmt::format("dir {:04o}", perms);
    }
    if (!S_ISREG(st.st_mode)) {
        return fmt::format("special {:o}", st.st_mode);
    }
    return fmt::format("file {:04o} {}", perms, read_all(path));
}

// Every entry below `dir`, relative, not following links; `skip` decides which to leave out.
template <class Skip>
std::map<std::string, std::string> walk(const fs::path& dir, Skip skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Errors go to ec instead of throwing; keys are generic relative paths such as "src/a.txt".
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (skip(rel)) {
            // A skipped real directory is not entered, so nothing beneath it appears.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                it.disable_recursion_pending();
            }
            continue;
        }
        out[rel] = describe(it->path());
    }
    return out;
}

}  // namespace

RepoSnapshot take_snapshot(const TempRepo& repo, const fs::path& root) {
    const fs::path top = root.empty() ? repo.root() : root;
    RepoSnapshot snapshot;
    snapshot.files = walk(top, [](const std::string& rel) { return rel == ".git"; });
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        auto result = repo.run(args, top);
        // Standard error is kept too, so a failing git command shows up as a difference rather
        // than as empty text.
        return result.out + result.err;
    };
    // ls-files shows every entry and stage; status adds intent-to-add and what is staged.
    snapshot.index = git({"ls-files", "--stage"}) + git({"status", "--porcelain=v2", "--untracked-files=no"});
    snapshot.stash = git({"stash", "list"});
    const std::string git_dir_text = git({"rev-parse", "--absolute-git-dir"});
    // Only the first line, without its line feed.
    const fs::path git_dir = git_dir_text.substr(0, git_dir_text.find('\n'));
    snapshot.git_dir = walk(git_dir, [](const std::string& rel) {
        // Objects, the index, references and logs are left out, except names under refs/ or logs/
        // ending in .lock; a lock file elsewhere is kept like any other file.
        const bool lock = rel.ends_with(".lock");
        return rel == "objects" || rel == "index" || rel == "ORIG_HEAD" || rel == "packed-refs" ||
               rel == "worktrees" || ((rel.starts_with("refs/") || rel.starts_with("logs/")) && !lock);
    });
    // Files of the git directory are compared by name only: their content is git's business.
    for (auto& [path, description] : snapshot.git_dir) {
        // Only the first word stays: "file 0644 ..." becomes "file", "link -> x" becomes "link".
        description = description.substr(0, description.find(' '));
    }
    return snapshot;
}

std::string snapshot_difference(const RepoSnapshot& expected, const RepoSnapshot& actual) {
    std::string out;
    auto compare_maps = [&](const char* what, const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
        // The union of both key sets, so an entry on one side only is reported as "(absent)" on
        // the other, for example "file a.txt: expected [file 0644 x] got [(absent)]".
        std::set<std::string> keys;
        for (const auto& [k, v] : a) keys.insert(k);
        for (const auto& [k, v] : b) keys.insert(k);
        for (const auto& key : keys) {
            const auto x = a.find(key);
            const auto y = b.find(key);
            const std::string before = x == a.end() ? "(absent)" : x->second;
            const std::string after = y == b.end() ? "(absent)" : y->second;
            if (before != after) {
                out += fmt::format("{} {}: expected [{}] got [{}]\n", what, key, before, after);
            }
        }
    };
    compare_maps("file", expected.files, actual.files);
    compare_maps("git dir", expected.git_dir, actual.git_dir);
    // Index and stash are compared as whole texts and printed in full when they differ.
    if (expected.index != actual.index) {
        out += fmt::format("index: expected\n{}got\n{}", expected.index, actual.index);
    }
    if (expected.stash != actual.stash) {
        out += fmt::format("stash: expected\n{}got\n{}", expected.stash, actual.stash);
    }
    return out;
}

std::map<std::string, std::string> file_identities(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // Skips the git directory entirely; directories themselves and entries lstat cannot read
        // are left out.
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            out[rel] = fmt::format("ino {} mtime {}.{} ctime {}.{}", st.st_ino, sys::mtime(st).tv_sec,
                                   sys::mtime(st).tv_nsec, sys::ctime(st).tv_sec, sys::ctime(st).tv_nsec);
        }
    }
    return out;
}

}  // namespace test_support
