#include "workflow/commit_command.hpp"

#include "util/io.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

namespace workflow {
namespace {

// git's own options that take the next argument as their value.
bool takes_value_of_git(std::string_view arg) {
    constexpr std::array<std::string_view, 7> options{"-C",          "-c",           "--git-dir",     "--work-tree",
                                                      "--namespace", "--config-env", "--super-prefix"};
    for (const auto option : options) {
        if (arg == option) {
            return true;
        }
    }
    return false;
}

// Options of `git commit` written as a whole word that take the next argument as their value.
bool takes_value_of_commit(std::string_view arg) {
    constexpr std::array<std::string_view, 12> options{
        "--message", "--file",     "--reuse-message", "--reedit-message", "--fixup",   "--squash",
        "--author",  "--date",     "--template",      "--trailer",        "--cleanup", "--pathspec-from-file"};
    for (const auto option : options) {
        if (arg == option) {
            return true;
        }
    }
    return false;
}

// A short option of `git commit` whose value is the rest of its word or the next argument.
bool short_with_value(char c) {
    return c == 'm' || c == 'F' || c == 'C' || c == 'c' || c == 't';
}

// `word` is "--" followed by at least two letters of `option` (given without its dashes), as git
// accepts a long option shortened to any prefix that names only it; "--am" is the shortest that
// names only --amend among the options of `git commit`.
bool names_option(std::string_view word, std::string_view option, std::size_t shortest) {
    if (!word.starts_with("--")) {
        return false;
    }
    word.remove_prefix(2);
    return word.size() >= shortest && option.starts_with(word);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto begin = text.find_first_not_of(" \t\n", start);
        if (begin == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\n", begin);
        words.emplace_back(text.substr(begin, end == std::string_view::npos ? text.size() - begin : end - begin));
        start = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

std::optional<std::vector<std::string>> command_line_of(pid_t pid) {
    auto raw = util::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw || raw->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw->size()) {
        const auto end = raw->find('\0', start);
        args.push_back(raw->substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? raw->size() : end + 1;
    }
    return args;
}

std::optional<pid_t> parent_of(pid_t pid) {
    auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // "pid (command name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) {
        return std::nullopt;
    }
    try {
        return static_cast<pid_t>(std::stol(stat->substr(close + 4)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool amends_last_commit(const std::vector<std::string>& args, const AliasLookup& alias) {
    std::size_t i = 1;
    while (i < args.size() && args[i].starts_with("-")) {
        i += takes_value_of_git(args[i]) ? 2 : 1;
    }
    if (i >= args.size()) {
        return false;
    }
    std::vector<std::string> rest;
    if (args[i] != "commit") {
        const auto expansion = alias(args[i]);
        if (!expansion) {
            return false;
        }
        rest = split_words(*expansion);
        if (rest.empty() || rest.front() != "commit") {
            return false;
        }
        rest.erase(rest.begin());
    }
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

    bool amend = false;
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const std::string_view arg = rest[k];
        if (arg == "--") {
            break;
        }
        if (names_option(arg, "amend", 2)) {
            amend = true;
        } else if (names_option(arg, "no-amend", 5)) {
            amend = false;
        } else if (takes_value_of_commit(arg)) {
            ++k;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // A bundle of short options: the first that takes a value takes the rest of the word,
            // or the next argument when nothing follows it.
            for (std::size_t c = 1; c < arg.size(); ++c) {
                if (short_with_value(arg[c])) {
                    k += c + 1 == arg.size() ? 1 : 0;
                    break;
                }
            }
        }
    }
    return amend;
}

bool started_by_commit_amend(const AliasLookup& alias) {
    // A hook manager may stand between git and us; a few levels are plenty.
    pid_t pid = ::getppid();
    for (int level = 0; level < 8 && pid > 1; ++level) {
        const auto args = command_line_of(pid);
        if (args && std::filesystem::path(args->front()).filename() == "git") {
            return amends_last_commit(*args, alias);
        }
        const auto parent = parent_of(pid);
        if (!parent) {
            return false;
        }
        pid = *parent;
    }
    return false;
}

}  // namespace workflow
