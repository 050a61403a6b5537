#include "selection/ignore_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace selection {
namespace {

// Character tests on ASCII only, as git makes them: a byte above 0x7f is of no class.
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_print(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }
bool has_glob_special(std::string_view text) {
    for (const char c : text) {
        if (is_glob_special(c)) {
            return true;
        }
    }
    return false;
}

// Whether `c` is of the class `name` ("alpha" for "[:alpha:]"); nullopt for no such class.
std::optional<bool> in_class(std::string_view name, unsigned char c, bool ignore_case) {
    if (name == "alnum") return is_alpha(c) || is_digit(c);
    if (name == "alpha") return is_alpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return is_digit(c);
    if (name == "graph") return is_print(c) && c != ' ';
    if (name == "lower") return is_lower(c);
    if (name == "print") return is_print(c);
    if (name == "punct") return is_print(c) && c != ' ' && !is_alpha(c) && !is_digit(c);
    if (name == "space") return is_space(c);
    // The text is folded to lower case already: a lower-case letter stands for either.
    if (name == "upper") return is_upper(c) || (ignore_case && is_lower(c));
    if (name == "xdigit") return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f');
    return std::nullopt;
}

// A match either succeeds, fails here (a later start of the text may still do), or cannot
// succeed at any later start: the text ran out, or a single '*' reached a '/' that only an
// enclosing "**" can step over. Cutting the search short on those keeps patterns with many
// stars from taking exponential time.
enum class Outcome : std::uint8_t { Match, NoMatch, AbortAll, AbortToDoubleStar };

class Glob {
public:
    Glob(std::string_view pattern, std::string_view text, GlobSlash slash, bool ignore_case)
        : m_pattern(pattern), m_text(text), m_pathname(slash == GlobSlash::Pathname), m_fold(ignore_case) {}

    Outcome match(std::size_t p, std::size_t t) const {
        const std::string_view pat = m_pattern;
        const std::string_view text = m_text;
        while (p < pat.size()) {
            if (t >= text.size() && pat[p] != '*') {
                return Outcome::AbortAll;
            }
            const unsigned char tc = t < text.size() ? fold(static_cast<unsigned char>(text[t])) : 0;
            switch (pat[p]) {
            case '\\': {
                // Quotes the next character, taken as it is even when case does not matter (as
                // git takes it); at the end of the pattern it matches nothing.
                if (++p >= pat.size() || tc != static_cast<unsigned char>(pat[p])) {
                    return Outcome::NoMatch;
                }
                break;
            }
            case '?':
                if (m_pathname && tc == '/') {
                    return Outcome::NoMatch;
                }
                break;
            case '*': {
                const std::size_t first = p;
                bool match_slash = !m_pathname;
                if (++p < pat.size() && pat[p] == '*') {
                    while (p < pat.size() && pat[p] == '*') {
                        ++p;
                    }
                    const bool whole_component =
                        (first == 0 || pat[first - 1] == '/') &&
                        (p == pat.size() || pat[p] == '/' || (pat[p] == '\\' && p + 1 < pat.size() && pat[p + 1] == '/'));
                    if (m_pathname && whole_component) {
                        // "**/" may stand for no directory at all.
                        if (p < pat.size() && pat[p] == '/' && match(p + 1, t) == Outcome::Match) {
                            return Outcome::Match;
                        }
                        match_slash = true;
                    }
                }
                if (p == pat.size()) {
                    // At the end: "**" takes the rest, '*' only the rest of this component.
                    return match_slash || text.find('/', t) == std::string_view::npos ? Outcome::Match
                                                                                      : Outcome::NoMatch;
                }
                if (!match_slash && pat[p] == '/') {
                    // '*' then '/': the rest of this component, its '/' matched next.
                    const std::size_t slash = text.find('/', t);
                    if (slash == std::string_view::npos) {
                        return Outcome::NoMatch;
                    }
                    t = slash;
                    continue;
                }
                return star(p, t, match_slash);
            }
            case '[': {
                const auto closed = bracket(p, tc);
                if (!closed) {
                    return Outcome::AbortAll;  // an unclosed expression or an unknown class
                }
                if (!closed->second) {
                    return Outcome::NoMatch;
                }
                p = closed->first;
                break;
            }
            default:
                if (tc != fold(static_cast<unsigned char>(pat[p]))) {
                    return Outcome::NoMatch;
                }
                break;
            }
            ++p;
            ++t;
        }
        return t == text.size() ? Outcome::Match : Outcome::NoMatch;
    }

private:
    unsigned char fold(unsigned char c) const { return m_fold ? to_lower(c) : c; }

    // The rest of the pattern from `p` tried at every start of the text from `t` on that a star
    // can reach.
    Outcome star(std::size_t p, std::size_t t, bool match_slash) const {
        const std::string_view pat = m_pattern;
        const std::string_view text = m_text;
        while (t < text.size()) {
            // A literal next: the star takes everything up to its next occurrence.
            if (!is_glob_special(pat[p])) {
                const unsigned char want = fold(static_cast<unsigned char>(pat[p]));
                while (t < text.size() && (match_slash || text[t] != '/') &&
                       fold(static_cast<unsigned char>(text[t])) != want) {
                    ++t;
                }
                if (t >= text.size() || fold(static_cast<unsigned char>(text[t])) != want) {
                    return Outcome::NoMatch;
                }
            }
            const Outcome rest = match(p, t);
            if (rest != Outcome::NoMatch) {
                if (!match_slash || rest != Outcome::AbortToDoubleStar) {
                    return rest;
                }
            } else if (!match_slash && text[t] == '/') {
                return Outcome::AbortToDoubleStar;
            }
            ++t;
        }
        return Outcome::AbortAll;
    }

    // The bracket expression opening at `p` against `tc`: the position of its closing ']' and
    // whether it matched; nullopt when it never closes or names no class.
    std::optional<std::pair<std::size_t, bool>> bracket(std::size_t p, unsigned char tc) const {
        const std::string_view pat = m_pattern;
        if (++p >= pat.size()) {
            return std::nullopt;
        }
        const bool negated = pat[p] == '!' || pat[p] == '^';
        if (negated) {
            ++p;
        }
        bool matched = false;
        unsigned char previous = 0;  // the start of a range; none just after a range or a class
        for (bool first = true;; first = false, ++p) {
            if (p >= pat.size()) {
                return std::nullopt;
            }
            auto c = static_cast<unsigned char>(pat[p]);
            if (c == ']' && !first) {
                break;
            }
            // Literal characters inside are not folded, only the text is: git matches so.
            if (c == '\\') {
                if (++p >= pat.size()) {
                    return std::nullopt;
                }
                c = static_cast<unsigned char>(pat[p]);
                matched = matched || tc == c;
            } else if (c == '-' && previous != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
                c = static_cast<unsigned char>(pat[++p]);
                if (c == '\\') {
                    if (++p >= pat.size()) {
                        return std::nullopt;
                    }
                    c = static_cast<unsigned char>(pat[p]);
                }
                if (tc >= previous && tc <= c) {
                    matched = true;
                } else if (m_fold && is_lower(tc)) {
                    const auto upper = static_cast<unsigned char>(tc - ('a' - 'A'));
                    matched = matched || (upper >= previous && upper <= c);
                }
                c = 0;
            } else if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
                const std::size_t name = p + 2;
                std::size_t end = name;
                while (end < pat.size() && pat[end] != ']') {
                    ++end;
                }
                if (end >= pat.size()) {
                    return std::nullopt;
                }
                if (end == name || pat[end - 1] != ':') {
                    matched = matched || tc == '[';  // no class after all: a plain '['
                } else {
                    const auto in = in_class(pat.substr(name, end - 1 - name), tc, m_fold);
                    if (!in) {
                        return std::nullopt;
                    }
                    matched = matched || *in;
                    p = end;
                    c = 0;
                }
            } else {
                matched = matched || tc == c;
            }
            previous = c;
        }
        return std::pair<std::size_t, bool>{p, matched != negated && !(m_pathname && tc == '/')};
    }

    std::string_view m_pattern;
    std::string_view m_text;
    bool m_pathname;
    bool m_fold;
};

bool equal_folded(std::string_view a, std::string_view b, bool ignore_case) {
    if (a.size() != b.size()) {
        return false;
    }
    if (!ignore_case) {
        return a == b;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Cuts the blanks at the end of a pattern line, except one quoted by a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
    std::size_t keep = line.size();
    bool in_blanks = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!in_blanks) {
                keep = i;
                in_blanks = true;
            }
            continue;
        }
        if (line[i] == '\\' && ++i >= line.size()) {
            return line;  // a backslash at the very end: nothing is cut
        }
        in_blanks = false;
        keep = line.size();
    }
    return line.substr(0, in_blanks ? keep : line.size());
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, GlobSlash slash, bool ignore_case) {
    return Glob(pattern, text, slash, ignore_case).match(0, 0) == Outcome::Match;
}

IgnoreFile::IgnoreFile(std::string base, std::string_view content) : m_base(std::move(base)) {
    if (content.starts_with("\xEF\xBB\xBF")) {
        content.remove_prefix(3);
    }
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.back() == '\r') {
            line.remove_suffix(1);
        }
        // git reads each line as a C string: a NUL ends it.
        line = line.substr(0, line.find('\0'));
        line = trim_trailing_blanks(line);
        Pattern pattern;
        if (line.starts_with('!')) {
            pattern.negative = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            pattern.directory_only = true;
            line.remove_suffix(1);
        }
        pattern.basename_only = line.find('/') == std::string_view::npos;
        if (!pattern.basename_only && line.starts_with('/')) {
            line.remove_prefix(1);  // anchored to the base, as every pattern holding a '/' is
        }
        if (line.empty()) {
            continue;  // matches no name
        }
        pattern.text.assign(line);
        m_patterns.push_back(std::move(pattern));
    }
}

IgnoreFile::Verdict IgnoreFile::match(std::string_view path, bool is_directory, bool ignore_case) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Below the base, for the patterns anchored to it.
    std::optional<std::string_view> below;
    if (path.size() > m_base.size() && equal_folded(path.substr(0, m_base.size()), m_base, ignore_case)) {
        below = path.substr(m_base.size());
    }
    for (auto it = m_patterns.rbegin(); it != m_patterns.rend(); ++it) {
        const Pattern& pattern = *it;
        if (pattern.directory_only && !is_directory) {
            continue;
        }
        bool matched = false;
        if (pattern.basename_only) {
            const std::string_view text = pattern.text;
            if (!has_glob_special(text)) {
                matched = equal_folded(text, basename, ignore_case);
            } else if (text.front() == '*' && !has_glob_special(text.substr(1))) {
                matched = basename.size() >= text.size() - 1 &&
                          equal_folded(basename.substr(basename.size() - (text.size() - 1)), text.substr(1), ignore_case);
            } else {
                matched = glob_match(text, basename, GlobSlash::Anything, ignore_case);
            }
        } else if (below) {
            matched = glob_match(pattern.text, *below, GlobSlash::Pathname, ignore_case);
        }
        if (matched) {
            return pattern.negative ? Verdict::Included : Verdict::Excluded;
        }
    }
    return Verdict::None;
}

void IgnoreStack::add_global(std::string_view content) { m_globals.emplace_back("", content); }

void IgnoreStack::push(std::string base, std::string_view content) { m_directories.emplace_back(std::move(base), content); }

void IgnoreStack::pop() { m_directories.pop_back(); }

bool IgnoreStack::ignored(std::string_view path, bool is_directory) const {
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
        if (const auto verdict = it->match(path, is_directory, m_ignore_case); verdict != IgnoreFile::Verdict::None) {
            return verdict == IgnoreFile::Verdict::Excluded;
        }
    }
    for (auto it = m_globals.rbegin(); it != m_globals.rend(); ++it) {
        if (const auto verdict = it->match(path, is_directory, m_ignore_case); verdict != IgnoreFile::Verdict::None) {
            return verdict == IgnoreFile::Verdict::Excluded;
        }
    }
    return false;
}

}  // namespace selection
