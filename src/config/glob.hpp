#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Bounds that keep a hostile pattern from costing more than a clear error.
inline constexpr std::size_t max_glob_length = 4096;
inline constexpr std::size_t max_glob_nesting = 16;  // of `{...}` groups

// The glob a configuration pattern stands for, relative to the configuration's directory:
// a leading "./" or "/" anchors the pattern there (and is dropped), a pattern holding a "/"
// elsewhere is used as written, and a bare name gets "**/" in front so it matches at any depth.
std::string glob_for_pattern(std::string_view pattern);

// Translates a glob into an RE2 expression over bytes (Latin-1), to be matched against a whole
// path:
// - `?` is one byte and `*` any run of bytes, never crossing "/";
// - `**` forming a whole component crosses directories: "**/x" matches x in any directory,
//   "x/**" anything below x, "x/**/y" zero or more directories between; any other `**` acts
//   like `*`;
// - `[abc]`, `[a-z]` and ranges; `[!...]` or `[^...]` negates (a negated class never matches
//   "/"); a `]` right after the opening bracket or its negation is literal; a class must be
//   closed;
// - `{a,b,c}` alternatives, which may nest;
// - a backslash makes the next character literal (paths here never use it as a separator);
//   putting a metacharacter alone in a class does the same.
// Matching is case-sensitive. Errors read "error parsing glob '<glob>': <reason>".
util::Result<std::string> glob_to_regex(std::string_view glob);

// Several compiled globs tested against a path in one pass. Globs that name a whole path, a name
// in any directory ("**/Makefile") or a name ending in any directory ("**/*.js", "**/*.{ts,tsx}")
// are found by hashing the path, its name and its extension when all globs are of these kinds or
// when there are many; the others go through one combined regex automaton.
class GlobSet {
public:
    GlobSet(GlobSet&&) noexcept;
    GlobSet& operator=(GlobSet&&) noexcept;
    ~GlobSet();

    // Compiles `globs`; on failure the error's `index` says which one was at fault.
    struct CompileError {
        std::size_t index;
        util::Error error;
    };
    static std::expected<GlobSet, CompileError> compile(const std::vector<std::string>& globs);

    // Replaces `matches` with the indices (ascending) of the globs matching the whole of `path`.
    void match(std::string_view path, std::vector<int>& matches) const;

    std::size_t size() const;

private:
    struct Compiled;
    void match_regexes(std::string_view path, std::vector<int>& matches) const;
    explicit GlobSet(std::unique_ptr<Compiled> compiled);

    std::unique_ptr<Compiled> m_compiled;
};

}  // namespace config
