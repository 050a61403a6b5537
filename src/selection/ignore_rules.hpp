#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace selection {

// Whether `text` matches the glob `pattern` as git's ignore and pathspec globs match: `?`, `*`,
// bracket expressions with ranges, negation and character classes, and `\` quoting the next
// character. With `Pathname`, no wildcard matches a '/' except `**` standing as a whole
// component (`**/x`, `x/**`, `x/**/y`), which matches across any number of them.
enum class GlobSlash : std::uint8_t { Pathname, Anything };
bool glob_match(std::string_view pattern, std::string_view text, GlobSlash slash, bool ignore_case);

// The patterns of one ignore file (a `.gitignore`, info/exclude, core.excludesFile), parsed as git
// parses them: a byte-order mark skipped, comments and blank lines dropped, trailing blanks cut
// unless quoted, a CR before each line end dropped.
class IgnoreFile {
public:
    // `base` is the directory the file's patterns are relative to, with a trailing '/' ("" for
    // the root and for the global files).
    IgnoreFile(std::string base, std::string_view content);

    enum class Verdict : std::uint8_t { None, Excluded, Included };
    // What the last pattern matching `path` (below the working tree, without a trailing '/')
    // says of it; None when no pattern matches.
    Verdict match(std::string_view path, bool is_directory, bool ignore_case) const;

private:
    struct Pattern {
        std::string text;  // without the leading '!', the leading '/' or the trailing '/'
        bool negative = false;
        bool directory_only = false;  // it ended in '/'
        bool basename_only = false;   // it held no '/': matched against the last component
    };

    std::string m_base;
    std::vector<Pattern> m_patterns;
};

// The ignore files that apply at one place of a walk through the working tree: the per-directory
// files from the root down to the current directory, then info/exclude, then core.excludesFile.
// The deepest file that has a matching pattern decides; a directory that is excluded excludes
// everything below it, which the walk sees to by not entering it.
class IgnoreStack {
public:
    explicit IgnoreStack(bool ignore_case) : m_ignore_case(ignore_case) {}

    // The global files, in the order given the later wins: core.excludesFile, then info/exclude.
    void add_global(std::string_view content);
    // Entering directory `base` ("dir/", "" for the root), with its `.gitignore` content.
    void push(std::string base, std::string_view content);
    void pop();

    // Whether `path`, whose directory is the one entered last, is ignored.
    bool ignored(std::string_view path, bool is_directory) const;

private:
    bool m_ignore_case;
    std::vector<IgnoreFile> m_directories;
    std::vector<IgnoreFile> m_globals;
};

}  // namespace selection
