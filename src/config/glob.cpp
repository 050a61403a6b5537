#include "config/glob.hpp"

#include "util/shown.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

namespace config {

std::string glob_for_pattern(std::string_view pattern) {
    if (pattern.starts_with("./")) {
        return std::string(pattern.substr(2));
    }
    if (pattern.starts_with('/')) {
        return std::string(pattern.substr(1));
    }
    if (pattern.find('/') != std::string_view::npos) {
        return std::string(pattern);
    }
    return fmt::format("**/{}", pattern);
}

namespace {

// One character of a path component: an ASCII byte other than "/", a whole UTF-8 sequence, or a
// stray byte of a name that is not UTF-8. Paths are bytes, but `?` and classes mean characters.
constexpr std::string_view any_non_ascii = "[\\xc0-\\xff][\\x80-\\xbf]*|[\\x80-\\xbf]";
const std::string any_character = fmt::format("(?:[^/\\x80-\\xff]|{})", any_non_ascii);


struct Node {
    enum class Kind { Literal, AnyByte, Star, DoubleStar, Class, Alternation };
    Kind kind = Kind::Literal;
    unsigned char byte = 0;                     // Literal
    std::string regex;                          // Class, already translated
    std::vector<std::vector<Node>> alternatives;  // Alternation
};

using Sequence = std::vector<Node>;

void append_byte(std::string& out, unsigned char byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '/' || byte == '_') {
        out.push_back(static_cast<char>(byte));
    } else {
        out += fmt::format("\\x{:02x}", byte);
    }
}

class GlobParser {
public:
    explicit GlobParser(std::string_view glob) : m_glob(glob) {}

    std::expected<Sequence, std::string> parse() {
        auto sequence = parse_sequence(0);
        if (sequence && m_pos < m_glob.size()) {
            // parse_sequence stops at top level only on a `}` without its `{`.
            return std::unexpected(std::string("unopened alternate group; missing '{'"));
        }
        return sequence;
    }

private:
    std::expected<Sequence, std::string> parse_sequence(std::size_t depth) {
        Sequence sequence;
        while (m_pos < m_glob.size()) {
            const char c = m_glob[m_pos];
            Node node;
            if (c == '\\') {
                if (m_pos + 1 == m_glob.size()) {
                    return std::unexpected(std::string("dangling '\\'"));
                }
                node.byte = static_cast<unsigned char>(m_glob[m_pos + 1]);
                m_pos += 2;
            } else if (c == '?') {
                node.kind = Node::Kind::AnyByte;
                ++m_pos;
            } else if (c == '*') {
                std::size_t run = 0;
                while (m_pos < m_glob.size() && m_glob[m_pos] == '*') {
                    ++run;
                    ++m_pos;
                }
                node.kind = run == 2 ? Node::Kind::DoubleStar : Node::Kind::Star;
            } else if (c == '[') {
                auto regex = parse_class();
                if (!regex) {
                    return std::unexpected(regex.error());
                }
                node.kind = Node::Kind::Class;
                node.regex = std::move(*regex);
            } else if (c == '{') {
                if (depth + 1 > max_glob_nesting) {
                    return std::unexpected(
                        fmt::format("alternate groups nested deeper than {} levels", max_glob_nesting));
                }
                ++m_pos;
                node.kind = Node::Kind::Alternation;
                for (;;) {
                    auto alternative = parse_sequence(depth + 1);
                    if (!alternative) {
                        return alternative;
                    }
                    node.alternatives.push_back(std::move(*alternative));
                    if (m_pos == m_glob.size()) {
                        return std::unexpected(std::string("unclosed alternate group; missing '}'"));
                    }
                    const char separator = m_glob[m_pos++];
                    if (separator == '}') {
                        break;
                    }
                }
            } else if ((c == ',' || c == '}') && depth > 0) {
                return sequence;  // the end of one alternative; the group's loop consumes it
            } else if (c == '}') {
                return sequence;
            } else {
                node.byte = static_cast<unsigned char>(c);
                ++m_pos;
            }
            sequence.push_back(std::move(node));
        }
        return sequence;
    }

    // At '[': reads the class up to its ']' and returns its regex form.
    std::expected<std::string, std::string> parse_class() {
        ++m_pos;
        bool negated = false;
        if (m_pos < m_glob.size() && (m_glob[m_pos] == '!' || m_glob[m_pos] == '^')) {
            negated = true;
            ++m_pos;
        }
        const auto unclosed = [] { return std::unexpected(std::string("unclosed character class; missing ']'")); };
        // Reads one member byte, honouring a backslash; nullopt at the end of the glob.
        const auto next_byte = [&]() -> std::optional<unsigned char> {
            if (m_pos < m_glob.size() && m_glob[m_pos] == '\\') {
                ++m_pos;
            }
            if (m_pos >= m_glob.size()) {
                return std::nullopt;
            }
            return static_cast<unsigned char>(m_glob[m_pos++]);
        };
        std::string ascii;                    // the class's ASCII members, in regex form
        std::vector<std::string> characters;  // its other members, each a whole UTF-8 sequence
        bool first = true;
        for (;;) {
            if (m_pos >= m_glob.size()) {
                return unclosed();
            }
            if (m_glob[m_pos] == ']' && !first) {
                ++m_pos;
                break;
            }
            first = false;
            const auto low = next_byte();
            if (!low) {
                return unclosed();
            }
            if (*low >= 0x80) {
                // A character beyond ASCII is a member as a whole, never byte by byte.
                std::string character(1, static_cast<char>(*low));
                while (m_pos < m_glob.size() && (static_cast<unsigned char>(m_glob[m_pos]) & 0xC0) == 0x80) {
                    character += m_glob[m_pos++];
                }
                if (m_pos + 1 < m_glob.size() && m_glob[m_pos] == '-' && m_glob[m_pos + 1] != ']') {
                    return std::unexpected(std::string("ranges of characters beyond ASCII are not supported"));
                }
                characters.push_back(std::move(character));
                continue;
            }
            if (m_pos + 1 < m_glob.size() && m_glob[m_pos] == '-' && m_glob[m_pos + 1] != ']') {
                ++m_pos;
                const auto high = next_byte();
                if (!high) {
                    return unclosed();
                }
                if (*high >= 0x80) {
                    return std::unexpected(std::string("ranges of characters beyond ASCII are not supported"));
                }
                if (*low > *high) {
                    return std::unexpected(fmt::format("invalid range; '{}' > '{}'", static_cast<char>(*low),
                                                       static_cast<char>(*high)));
                }
                ascii += fmt::format("\\x{:02x}-\\x{:02x}", *low, *high);
            } else {
                ascii += fmt::format("\\x{:02x}", *low);
            }
        }
        if (negated) {
            if (!characters.empty()) {
                return std::unexpected(std::string("characters beyond ASCII in a negated class are not supported"));
            }
            // Any character but "/" and the members: every character beyond ASCII qualifies.
            return fmt::format("(?:[^/\\x80-\\xff{}]|{})", ascii, any_non_ascii);
        }
        std::string regex = "(?:";
        if (!ascii.empty()) {
            regex += "[" + ascii + "]";
        }
        for (const auto& character : characters) {
            if (regex.size() > 3) {
                regex += '|';
            }
            for (const unsigned char byte : character) {
                regex += fmt::format("\\x{:02x}", byte);
            }
        }
        regex += ')';
        return regex;
    }

    std::string_view m_glob;
    std::size_t m_pos = 0;
};

bool is_slash(const Node& node) {
    return node.kind == Node::Kind::Literal && node.byte == '/';
}

// `left_bounded` / `right_bounded`: whether the sequence begins / ends on a component boundary
// (the start or end of the glob, or a "/" just outside an alternative), which decides whether a
// `**` at its edge is a whole component.
void emit(const Sequence& sequence, bool left_bounded, bool right_bounded, std::string& out) {
    const std::size_t n = sequence.size();
    const auto left_of = [&](std::size_t k) { return k == 0 ? left_bounded : is_slash(sequence[k - 1]); };
    const auto right_of = [&](std::size_t k) { return k + 1 == n ? right_bounded : is_slash(sequence[k + 1]); };
    const auto recursive = [&](std::size_t k) {
        return sequence[k].kind == Node::Kind::DoubleStar && left_of(k) && right_of(k);
    };
    std::size_t k = 0;
    while (k < n) {
        const Node& node = sequence[k];
        if (is_slash(node) && k + 1 < n && recursive(k + 1)) {
            if (k + 2 < n) {
                out += "/(?:.*/)?";  // "/**/": zero or more directories in between
                k += 3;
            } else {
                out += "/.*";  // "/**" at the end: anything below
                k += 2;
            }
            continue;
        }
        switch (node.kind) {
        case Node::Kind::Literal:
            append_byte(out, node.byte);
            break;
        case Node::Kind::AnyByte:
            out += any_character;
            break;
        case Node::Kind::Star:
            out += "[^/]*";
            break;
        case Node::Kind::DoubleStar:
            if (!recursive(k)) {
                out += "[^/]*";
            } else if (k + 1 < n) {
                out += "(?:.*/)?";  // "**/" at the start: any leading directories
                ++k;
            } else {
                out += ".*";
            }
            break;
        case Node::Kind::Class:
            out += node.regex;
            break;
        case Node::Kind::Alternation: {
            out += "(?:";
            bool first = true;
            for (const Sequence& alternative : node.alternatives) {
                if (!first) {
                    out += '|';
                }
                first = false;
                emit(alternative, left_of(k), right_of(k), out);
            }
            out += ')';
            break;
        }
        }
        ++k;
    }
}

RE2::Options regex_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // paths are bytes, not text
    options.set_dot_nl(true);                            // a newline is a valid file-name byte
    options.set_never_capture(true);
    options.set_case_sensitive(true);
    options.set_log_errors(false);  // failures come back as values, not as lines on stderr
    return options;
}

}  // namespace

util::Result<std::string> glob_to_regex(std::string_view glob) {
    const auto failure = [&](std::string_view reason) {
        return util::fail(util::Error(fmt::format("error parsing glob '{}': {}", util::clipped(glob), reason)));
    };
    if (glob.size() > max_glob_length) {
        return failure(fmt::format("longer than {} bytes", max_glob_length));
    }
    auto sequence = GlobParser(glob).parse();
    if (!sequence) {
        return failure(sequence.error());
    }
    std::string regex;
    emit(*sequence, true, true, regex);
    return regex;
}

namespace {

// Hash and equality that let a std::string_view look up std::string keys without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Up to this many globs share one automaton when any of them needs it (see GlobSet::compile).
constexpr std::size_t few_globs = 64;

// More texts than this from one glob's `{...}` groups and the glob goes to the regex engine.
constexpr std::size_t max_expansions = 256;

// The texts `text` stands for when its only special characters are `{a,b}` groups, which may
// nest; appended to `out`. False when the groups are unbalanced or stand for too many texts.
// `pos` moves past what was read; a nested call stops before the ',' or '}' that ends it.
bool expand_braces(std::string_view text, std::size_t& pos, bool nested, std::vector<std::string>& out) {
    std::vector<std::string> sequence{""};
    while (pos < text.size()) {
        const char c = text[pos];
        if (nested && (c == ',' || c == '}')) {
            break;
        }
        if (c == '}') {
            return false;
        }
        ++pos;
        if (c != '{') {
            for (std::string& prefix : sequence) {
                prefix += c;
            }
            continue;
        }
        std::vector<std::string> alternatives;
        for (;;) {
            if (!expand_braces(text, pos, true, alternatives) || pos >= text.size()) {
                return false;
            }
            if (text[pos++] == '}') {
                break;
            }
        }
        if (sequence.size() * alternatives.size() > max_expansions) {
            return false;
        }
        std::vector<std::string> product;
        product.reserve(sequence.size() * alternatives.size());
        for (const std::string& prefix : sequence) {
            for (const std::string& alternative : alternatives) {
                product.push_back(prefix + alternative);
            }
        }
        sequence = std::move(product);
    }
    if (out.size() + sequence.size() > max_expansions) {
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(sequence.begin()), std::make_move_iterator(sequence.end()));
    return true;
}

// The shapes of glob that a hash lookup decides without the regex engine.
enum class Shape { Path, Name, Ending };

struct PlainForm {
    Shape shape;
    std::string text;  // the whole path, the name, or the end of the name
};

// The plain forms a glob stands for, or nullopt when it needs the regex engine: a glob without
// special characters (a whole path), "**/" and a name without them (that name in any directory)
// or "**/*" and an end holding a '.' (names with that end in any directory, such as "*.js"
// once a bare pattern is derived into a glob). `{a,b}` groups expand into several forms.
std::optional<std::vector<PlainForm>> plain_forms(std::string_view glob) {
    Shape shape = Shape::Path;
    if (glob.starts_with("**/*")) {
        shape = Shape::Ending;
        glob.remove_prefix(4);
    } else if (glob.starts_with("**/")) {
        shape = Shape::Name;
        glob.remove_prefix(3);
    }
    if (glob.find_first_of("*?[]\\") != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    std::size_t pos = 0;
    if (!expand_braces(glob, pos, false, texts)) {
        return std::nullopt;
    }
    std::vector<PlainForm> forms;
    for (std::string& text : texts) {
        // A name or its end holds no '/'; an end is looked up by what follows its last '.'.
        if (shape != Shape::Path && text.find('/') != std::string::npos) {
            return std::nullopt;
        }
        if (shape == Shape::Ending && text.find('.') == std::string::npos) {
            return std::nullopt;
        }
        forms.push_back({shape, std::move(text)});
    }
    return forms;
}

// What follows the last '.' of `name`, or nullopt without one.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

}  // namespace

struct GlobSet::Compiled {
    std::size_t size = 0;
    // Globs decided by hashing: by whole path, by name, and by name ending (keyed by the
    // ending's extension, then compared).
    struct Ending {
        std::string text;
        int index;
    };
    TextMap<std::vector<int>> by_path;
    TextMap<std::vector<int>> by_name;
    TextMap<std::vector<Ending>> by_extension;
    // The other globs, through the regex engine; `regex_index` maps their places to the globs'.
    std::vector<int> regex_index;
    std::vector<std::unique_ptr<RE2>> regexes;
    std::unique_ptr<RE2::Set> set;  // null when the combined automaton was too large
};

GlobSet::GlobSet(std::unique_ptr<Compiled> compiled) : m_compiled(std::move(compiled)) {}
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

std::expected<GlobSet, GlobSet::CompileError> GlobSet::compile(const std::vector<std::string>& globs) {
    auto set = std::make_unique<Compiled>();
    set->size = globs.size();
    const RE2::Options options = regex_options();
    std::vector<std::string> regexes(globs.size());
    std::vector<std::optional<std::vector<PlainForm>>> forms(globs.size());
    bool all_plain = true;
    for (std::size_t i = 0; i < globs.size(); ++i) {
        // Every glob is parsed, so that a broken one fails alike whichever way it would match.
        auto regex = glob_to_regex(globs[i]);
        if (!regex) {
            return std::unexpected(CompileError{i, regex.error()});
        }
        regexes[i] = std::move(*regex);
        forms[i] = plain_forms(globs[i]);
        all_plain = all_plain && forms[i].has_value();
    }
    // One automaton pass tests a path against any number of globs in time linear in the path,
    // while each lookup by hash costs a little on top; so a few globs that need the automaton
    // anyway take the others along. Many globs are another matter: the automaton grows with them,
    // and so does compiling it.
    const bool hash = all_plain || globs.size() > few_globs;
    std::vector<std::string> set_regexes;
    for (std::size_t i = 0; i < globs.size(); ++i) {
        const int index = static_cast<int>(i);
        if (hash && forms[i]) {
            for (PlainForm& form : *forms[i]) {
                switch (form.shape) {
                    case Shape::Path:
                        set->by_path[std::move(form.text)].push_back(index);
                        break;
                    case Shape::Name:
                        set->by_name[std::move(form.text)].push_back(index);
                        break;
                    case Shape::Ending: {
                        std::string extension(*extension_of(form.text));
                        set->by_extension[std::move(extension)].push_back({std::move(form.text), index});
                        break;
                    }
                }
            }
            continue;
        }
        auto compiled = std::make_unique<RE2>(regexes[i], options);
        if (!compiled->ok()) {
            return std::unexpected(CompileError{
                i, util::Error(fmt::format("error compiling glob '{}': {}", util::clipped(globs[i]), compiled->error()))});
        }
        set->regexes.push_back(std::move(compiled));
        set->regex_index.push_back(index);
        set_regexes.push_back(std::move(regexes[i]));
    }
    if (set_regexes.empty()) {
        return GlobSet(std::move(set));
    }
    RE2::Options set_options = options;
    set_options.set_max_mem(64 << 20);
    auto combined = std::make_unique<RE2::Set>(set_options, RE2::ANCHOR_BOTH);
    bool added = true;
    for (const std::string& regex : set_regexes) {
        if (combined->Add(regex, nullptr) < 0) {
            added = false;
            break;
        }
    }
    // Every glob compiled on its own; if their union is too big for one automaton, matching
    // falls back to one regex per glob instead of failing the configuration.
    if (added && combined->Compile()) {
        set->set = std::move(combined);
    }
    return GlobSet(std::move(set));
}

std::size_t GlobSet::size() const {
    return m_compiled->size;
}

void GlobSet::match(std::string_view path, std::vector<int>& matches) const {
    matches.clear();
    const Compiled& c = *m_compiled;
    if (!c.regexes.empty()) {
        match_regexes(path, matches);
    }
    const auto add = [&](const TextMap<std::vector<int>>& map, std::string_view key) {
        if (const auto found = map.find(key); found != map.end()) {
            matches.insert(matches.end(), found->second.begin(), found->second.end());
        }
    };
    const std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    if (!c.by_path.empty()) {
        add(c.by_path, path);
    }
    if (!c.by_name.empty()) {
        add(c.by_name, name);
    }
    if (!c.by_extension.empty()) {
        if (const auto extension = extension_of(name)) {
            if (const auto found = c.by_extension.find(*extension); found != c.by_extension.end()) {
                for (const Compiled::Ending& ending : found->second) {
                    if (name.ends_with(ending.text)) {
                        matches.push_back(ending.index);
                    }
                }
            }
        }
    }
    if (matches.size() > 1) {
        // Ascending, and each glob once: one may match through several of its forms
        // ("*.{gz,tar.gz}").
        std::sort(matches.begin(), matches.end());
        matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    }
}

// Replaces `matches` with the globs of the regex engine that match `path`.
void GlobSet::match_regexes(std::string_view path, std::vector<int>& matches) const {
    const Compiled& c = *m_compiled;
    if (c.set) {
        RE2::Set::ErrorInfo info{};
        if (c.set->Match(path, &matches, &info)) {
            for (int& place : matches) {
                place = c.regex_index[static_cast<std::size_t>(place)];
            }
            return;
        }
        matches.clear();
        if (info.kind == RE2::Set::kNoError) {
            return;  // nothing matched
        }
    }
    for (std::size_t i = 0; i < c.regexes.size(); ++i) {
        if (RE2::FullMatch(path, *c.regexes[i])) {
            matches.push_back(c.regex_index[i]);
        }
    }
}

}  // namespace config
