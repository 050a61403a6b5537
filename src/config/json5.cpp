/*
 * Parses JSON5 text into a Value tree that records source positions, or returns a Problem with a
 * message and a line and column. parse checks UTF-8 first. A Parser then walks the text one code
 * point at a time through peek, peek_next and advance, which keep the byte offset and the line and
 * column in step. parse_value skips space and comments, counts the value against max_values, and
 * dispatches by its first character to the object, array, string, number or literal readers.
 * Objects and arrays recurse back into parse_value under a depth limit. The first problem found is
 * returned and parsing stops there.
 */
#include "config/json5.hpp"

#include "config/utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_map>
#include <unordered_set>

namespace config::json5 {

namespace {

// Every reader returns its result or the Problem that stopped it.
template <class T>
using Parsed = std::expected<T, Problem>;

// Lies above every Unicode code point, so peek can return it without clashing with real text.
constexpr char32_t end_of_input = 0xFFFFFFFF;

// Ends a // comment. U+2028 and U+2029 are the Unicode line and paragraph separators.
bool is_line_terminator(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// Unicode categories decide what else may start or continue an identifier and what counts as
// a space; RE2 carries the tables, so ask it about one character at a time.
bool in_class(const RE2& character_class, char32_t c) {
    // Encodes the code point back to UTF-8 and full-matches it against a one-character class. Only
    // non-ASCII input reaches this call.
    std::string encoded;
    utf8::append(encoded, c);
    return RE2::FullMatch(encoded, character_class);
}

// The listed characters cover the ASCII spaces, no-break space, byte order mark and the two
// separators; any other space separator (Zs) is found through RE2.
bool is_whitespace(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0 ||
        c == 0xFEFF || c == 0x2028 || c == 0x2029) {
        return true;
    }
    // ASCII characters not listed above are never space, so the regex is skipped.
    if (c < 0x80) {
        return false;
    }
    static const RE2 space_separator(R"(\p{Zs})");
    return in_class(space_separator, c);
}

// Beyond ASCII, letters and letter numbers may start an identifier.
bool is_identifier_start(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    }
    static const RE2 start(R"([\p{L}\p{Nl}])");
    return in_class(start, c);
}

bool is_identifier_part(char32_t c) {
    if (c < 0x80) {
        return is_identifier_start(c) || (c >= '0' && c <= '9');
    }
    // Zero-width non-joiner and joiner may continue an identifier but never start one.
    if (c == 0x200C || c == 0x200D) {
        return true;
    }
    static const RE2 part(R"([\p{L}\p{Nl}\p{Mn}\p{Mc}\p{Nd}\p{Pc}])");
    return in_class(part, c);
}

bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a non-hex character, so callers test for a negative result.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// Printable ASCII is shown quoted, and anything else as a code point with at least four hex
// digits. For example, a space gives "character U+0020" and é gives "character U+00E9".
std::string describe_char(char32_t c) {
    if (c == end_of_input) {
        return "end of input";
    }
    if (c >= 0x21 && c < 0x7F) {
        return fmt::format("character '{}'", static_cast<char>(c));
    }
    return fmt::format("character U+{:04X}", static_cast<std::uint32_t>(c));
}

// Holds a view of the text, which must outlive the parser. Values it builds own their strings.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    // Exactly one value may appear, with only space and comments after it. For "1 2" the error is
    // "trailing character '2' after the value", at the 2.
    Parsed<Value> parse_document() {
        auto value = parse_value(0);
        if (!value) {
            return value;
        }
        if (auto skipped = skip_space(); !skipped) {
            return std::unexpected(skipped.error());
        }
        if (peek() != end_of_input) {
            return error_here(fmt::format("trailing {} after the value", describe_char(peek())));
        }
        return value;
    }

private:
    char32_t peek() const {
        if (m_pos >= m_text.size()) {
            return end_of_input;
        }
        // Decodes at the current byte offset on each call; the input was validated, so m_pos
        // always sits on a character boundary.
        return utf8::decode(m_text, m_pos).code_point;
    }

    char32_t peek_next() const {
        if (m_pos >= m_text.size()) {
            return end_of_input;
        }
        const std::size_t next = m_pos + utf8::decode(m_text, m_pos).length;
        return next < m_text.size() ? utf8::decode(m_text, next).code_point : end_of_input;
    }

    void advance() {
        const auto [c, length] = utf8::decode(m_text, m_pos);
        // One advance moves by one code point, so columns count characters, not bytes.
        m_pos += length;
        // A CR LF pair ends one line, not two: the CR counts when no LF follows it.
        if (c == '\n' || c == 0x2028 || c == 0x2029 || (c == '\r' && peek() != '\n')) {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }

    // Lines and columns start at 1.
    Position here() const { return {m_line, m_column}; }

    static Problem error_at(Position position, std::string_view what) {
        return Problem{std::string(what), position};
    }

    std::unexpected<Problem> error_here(std::string_view what) const {
        return std::unexpected(error_at(here(), what));
    }

    std::unexpected<Problem> unexpected_here() const {
        return error_here(fmt::format("unexpected {}", describe_char(peek())));
    }

    // Skips any run of whitespace and comments. A line comment stops before its terminator, which
    // the next pass skips as whitespace, and it may end the input.
    Parsed<void> skip_space() {
        for (;;) {
            const char32_t c = peek();
            if (c == end_of_input) {
                return {};
            }
            if (is_whitespace(c)) {
                advance();
                continue;
            }
            if (c != '/') {
                return {};
            }
            const Position start = here();
            const char32_t next = peek_next();
            if (next == '/') {
                while (peek() != end_of_input && !is_line_terminator(peek())) {
                    advance();
                }
            } else if (next == '*') {
                advance();
                advance();
                for (;;) {
                    if (peek() == end_of_input) {
                        return std::unexpected(error_at(start, "unterminated block comment"));
                    }
                    if (peek() == '*' && peek_next() == '/') {
                        advance();
                        advance();
                        break;
                    }
                    advance();
                }
            } else {
                // A lone '/' is an error here, since no JSON5 token starts with one.
                return unexpected_here();
            }
        }
    }

    Parsed<Value> parse_value(std::size_t depth) {
        if (auto skipped = skip_space(); !skipped) {
            return std::unexpected(skipped.error());
        }
        // Every value costs a node of the tree, so their number bounds the memory a file can take.
        if (++m_values > max_values) {
            return error_here(fmt::format("the document has more than {} values", max_values));
        }
        const char32_t c = peek();
        if (c == '{') {
            // Containers receive depth + 1, so the top-level object is at depth 1 and at most
            // max_depth levels are allowed.
            return parse_object(depth + 1);
        }
        if (c == '[') {
            return parse_array(depth + 1);
        }
        if (c == '"' || c == '\'') {
            Value value;
            value.kind = Value::Kind::String;
            value.position = here();
            auto text = parse_string();
            if (!text) {
                return std::unexpected(text.error());
            }
            value.text = std::move(*text);
            return value;
        }
        // 'I' and 'N' are tested before identifiers so that Infinity and NaN reach the number
        // reader, even with a sign.
        if (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'I' || c == 'N') {
            return parse_number();
        }
        // Any other word goes to the literal reader, which accepts only null, true and false.
        if (is_identifier_start(c)) {
            return parse_literal();
        }
        if (c == end_of_input) {
            return error_here("unexpected end of input, expected a value");
        }
        return unexpected_here();
    }

    Parsed<Value> parse_literal() {
        Value value;
        value.position = here();
        const std::size_t start = m_pos;
        // The whole word is read before comparing, so "nullx" is rejected as `nullx` rather than
        // read as null followed by junk.
        while (peek() != end_of_input && is_identifier_part(peek())) {
            advance();
        }
        const std::string_view word = m_text.substr(start, m_pos - start);
        if (word == "null") {
            value.kind = Value::Kind::Null;
        } else if (word == "true" || word == "false") {
            value.kind = Value::Kind::Boolean;
            value.boolean = word == "true";
        } else {
            return std::unexpected(error_at(value.position, fmt::format("unexpected identifier `{}`", word)));
        }
        return value;
    }

    // At least one digit must follow; an empty run is an error at the current character.
    Parsed<void> expect_digits(bool hex) {
        const auto is_wanted = [hex](char32_t c) { return hex ? hex_value(c) >= 0 : is_digit(c); };
        if (!is_wanted(peek())) {
            return std::unexpected(error_at(here(), fmt::format("expected a digit, found {}", describe_char(peek()))));
        }
        while (is_wanted(peek())) {
            advance();
        }
        return {};
    }

    // Checks the syntax only and keeps the raw token, sign included, as the text. For example,
    // "-0x1F" gives Integer with text "-0x1F". The kind becomes Float for Infinity, NaN, a
    // fraction or an exponent.
    Parsed<Value> parse_number() {
        Value value;
        value.position = here();
        value.kind = Value::Kind::Integer;
        const std::size_t start = m_pos;
        if (peek() == '+' || peek() == '-') {
            advance();
        }
        const auto keyword = [&](std::string_view word) {
            // Compares raw bytes and then advances once per byte, which holds because these
            // keywords are ASCII.
            if (m_text.substr(m_pos, word.size()) != word) {
                return false;
            }
            for (std::size_t i = 0; i < word.size(); ++i) {
                advance();
            }
            return true;
        };
        if (peek() == 'I' || peek() == 'N') {
            if (!keyword("Infinity") && !keyword("NaN")) {
                // Nothing was consumed by the failed keywords, so "Inf" is reported at its 'I'.
                return unexpected_here();
            }
            value.kind = Value::Kind::Float;
        } else if (peek() == '0' && (peek_next() == 'x' || peek_next() == 'X')) {
            // A hex number has no fraction or exponent. "0x1.5" is caught by the final check at
            // the '.'.
            advance();
            advance();
            if (auto digits = expect_digits(true); !digits) {
                return std::unexpected(digits.error());
            }
        } else {
            bool integer_digits = false;
            if (peek() == '0') {
                advance();
                integer_digits = true;
                // A 0 followed by another digit, as in "01", is rejected. "0.5" and "0e1" pass.
                if (is_digit(peek())) {
                    return error_here("leading zeros are not allowed in numbers");
                }
            } else if (is_digit(peek())) {
                integer_digits = true;
                while (is_digit(peek())) {
                    advance();
                }
            }
            if (peek() == '.') {
                value.kind = Value::Kind::Float;
                advance();
                // ".5" needs a digit after the dot, but "5." may end at the dot.
                if (!integer_digits) {
                    if (auto digits = expect_digits(false); !digits) {
                        return std::unexpected(digits.error());
                    }
                } else {
                    while (is_digit(peek())) {
                        advance();
                    }
                }
            } else if (!integer_digits) {
                // A sign or dot with no digits, as in "-" or "+x", stops here.
                return unexpected_here();
            }
            if (peek() == 'e' || peek() == 'E') {
                value.kind = Value::Kind::Float;
                advance();
                if (peek() == '+' || peek() == '-') {
                    advance();
                }
                if (auto digits = expect_digits(false); !digits) {
                    return std::unexpected(digits.error());
                }
            }
        }
        // "12abc" or "0x1g" is not a number followed by something else: it is one bad token.
        if (peek() != end_of_input && (is_identifier_part(peek()) || peek() == '.')) {
            // This also rejects "1.2.3" at its second dot.
            return unexpected_here();
        }
        value.text = std::string(m_text.substr(start, m_pos - start));
        return value;
    }

    Parsed<char32_t> parse_hex_escape(std::size_t digits) {
        char32_t code_point = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const int digit = hex_value(peek());
            if (digit < 0) {
                return error_here(fmt::format("invalid escape: expected a hexadecimal digit, found {}",
                                              describe_char(peek())));
            }
            // Reads exactly the given number of digits: "\x41" gives 0x41.
            code_point = code_point * 16 + static_cast<char32_t>(digit);
            advance();
        }
        return code_point;
    }

    // After "\u": four hex digits, and for a high surrogate the "\uXXXX" of its low half.
    Parsed<char32_t> parse_unicode_escape(Position escape_start) {
        auto first = parse_hex_escape(4);
        if (!first) {
            return first;
        }
        if (*first >= 0xDC00 && *first <= 0xDFFF) {
            return std::unexpected(error_at(escape_start, "invalid escape: unpaired surrogate"));
        }
        if (*first < 0xD800 || *first > 0xDBFF) {
            return first;
        }
        if (peek() != '\\' || peek_next() != 'u') {
            return std::unexpected(error_at(escape_start, "invalid escape: unpaired surrogate"));
        }
        advance();
        advance();
        auto second = parse_hex_escape(4);
        if (!second) {
            return second;
        }
        if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_at(escape_start, "invalid escape: unpaired surrogate"));
        }
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
    }

    // The current character is the opening quote, and only the same quote closes the string. A raw
    // CR or LF ends it with an error at the opening quote, while raw U+2028 and U+2029 are kept.
    Parsed<std::string> parse_string() {
        const Position start = here();
        const char32_t quote = peek();
        advance();
        std::string out;
        for (;;) {
            const char32_t c = peek();
            if (c == end_of_input || c == '\n' || c == '\r') {
                return std::unexpected(error_at(start, "unclosed quote"));
            }
            if (c == quote) {
                advance();
                return out;
            }
            if (c != '\\') {
                utf8::append(out, c);
                advance();
                continue;
            }
            const Position escape_start = here();
            advance();
            const char32_t e = peek();
            switch (e) {
            case end_of_input:
                // The backslash was the last character of the input.
                return std::unexpected(error_at(start, "unclosed quote"));
            case '\r':
                // A CR LF after a backslash is one line continuation, so both are consumed.
                advance();
                if (peek() == '\n') {
                    advance();
                }
                break;
            case '\n':
            case 0x2028:
            case 0x2029:
                advance();  // a line continuation: neither the backslash nor the break is kept
                break;
            case 'b':
                out.push_back('\b');
                advance();
                break;
            case 'f':
                out.push_back('\f');
                advance();
                break;
            case 'n':
                out.push_back('\n');
                advance();
                break;
            case 'r':
                out.push_back('\r');
                advance();
                break;
            case 't':
                out.push_back('\t');
                advance();
                break;
            case 'v':
                out.push_back('\v');
                advance();
                break;
            case '0':
                advance();
                // "\0" is allowed only when no digit follows it.
                if (is_digit(peek())) {
                    return std::unexpected(error_at(escape_start, "invalid escape: octal escapes are not allowed"));
                }
                out.push_back('\0');
                break;
            case 'x': {
                advance();
                auto code_point = parse_hex_escape(2);
                if (!code_point) {
                    return std::unexpected(code_point.error());
                }
                // The code point (0 to 255) is stored UTF-8 encoded, so "\xE9" adds two bytes.
                utf8::append(out, *code_point);
                break;
            }
            case 'u': {
                advance();
                auto code_point = parse_unicode_escape(escape_start);
                if (!code_point) {
                    return std::unexpected(code_point.error());
                }
                utf8::append(out, *code_point);
                break;
            }
            default:
                // "\1" to "\9" are rejected like octal escapes.
                if (is_digit(e)) {
                    return std::unexpected(error_at(escape_start, "invalid escape: octal escapes are not allowed"));
                }
                // Any other character stands for itself: \' \" \\ \/ and the rest.
                utf8::append(out, e);
                advance();
                break;
            }
        }
    }

    Parsed<std::string> parse_identifier() {
        const Position start = here();
        std::string out;
        bool first = true;
        for (;;) {
            char32_t c = peek();
            Position char_start = here();
            bool escaped = false;
            if (c == '\\') {
                advance();
                if (peek() != 'u') {
                    return std::unexpected(error_at(char_start, "invalid escape in identifier: expected \\u"));
                }
                advance();
                auto code_point = parse_unicode_escape(char_start);
                if (!code_point) {
                    return std::unexpected(code_point.error());
                }
                c = *code_point;
                escaped = true;
            }
            const bool fits = first ? is_identifier_start(c) : is_identifier_part(c);
            if (!fits) {
                if (escaped) {
                    return std::unexpected(error_at(char_start, "invalid escape in identifier: not an identifier character"));
                }
                if (first) {
                    return std::unexpected(error_at(start, fmt::format("expected a key, found {}", describe_char(c))));
                }
                return out;
            }
            utf8::append(out, c);
            if (!escaped) {
                // parse_unicode_escape has already consumed an escaped character, so only a raw
                // one is stepped over.
                advance();
            }
            first = false;
        }
    }

    Parsed<Value> parse_object(std::size_t depth) {
        Value value;
        value.kind = Value::Kind::Mapping;
        value.position = here();
        // Depth is checked before the '{' is consumed, so the error points at the brace.
        if (depth > max_depth) {
            return error_here(fmt::format("nesting deeper than {} levels", max_depth));
        }
        advance();
        // The key map only detects duplicates; entries keep the order of the text.
        std::unordered_map<std::string, Position> keys;  // where each was first given
        for (;;) {
            if (auto skipped = skip_space(); !skipped) {
                return std::unexpected(skipped.error());
            }
            // Reached right after a ',' as well, so a trailing comma is allowed.
            if (peek() == '}') {
                advance();
                return value;
            }
            const Position key_start = here();
            Parsed<std::string> key = peek() == '"' || peek() == '\'' ? parse_string() : parse_identifier();
            if (!key) {
                // Any key failure that leaves the reader at end of input gets this message,
                // including an unclosed quoted key.
                if (peek() == end_of_input) {
                    return error_here("unexpected end of input, expected a key or '}'");
                }
                return std::unexpected(key.error());
            }
            if (auto skipped = skip_space(); !skipped) {
                return std::unexpected(skipped.error());
            }
            if (peek() != ':') {
                // Naming the key shows where a missing or extra quote has moved its end.
                return error_here(fmt::format("expected ':' after the key \"{}\", found {}", *key,
                                              describe_char(peek())));
            }
            advance();
            // The value is parsed at the object's own depth; only a nested container adds a level.
            auto item = parse_value(depth);
            if (!item) {
                return item;
            }
            // Duplicates are checked after the value is read, so an error inside the value is
            // reported first.
            if (const auto [first, added] = keys.emplace(*key, key_start); !added) {
                return std::unexpected(error_at(
                    key_start,
                    fmt::format("invalid entry: found duplicate key \"{}\" (first on line {})", *key, first->second.line)));
            }
            value.entries.push_back(MappingEntry{std::move(*key), key_start, std::move(*item)});
            if (auto skipped = skip_space(); !skipped) {
                return std::unexpected(skipped.error());
            }
            if (peek() == ',') {
                advance();
            } else if (peek() != '}') {
                // "}}" is fmt's escape for a single '}' in the message.
                return error_here(fmt::format("expected ',' or '}}' after an object entry, found {}",
                                              describe_char(peek())));
            }
        }
    }

    Parsed<Value> parse_array(std::size_t depth) {
        Value value;
        value.kind = Value::Kind::Sequence;
        value.position = here();
        if (depth > max_depth) {
            return error_here(fmt::format("nesting deeper than {} levels", max_depth));
        }
        // Like an object, an array allows a trailing comma. A leading one, as in "[,]", fails in
        // parse_value as an unexpected ','.
        advance();
        for (;;) {
            if (auto skipped = skip_space(); !skipped) {
                return std::unexpected(skipped.error());
            }
            if (peek() == ']') {
                advance();
                return value;
            }
            auto item = parse_value(depth);
            if (!item) {
                return item;
            }
            value.items.push_back(std::move(*item));
            if (auto skipped = skip_space(); !skipped) {
                return std::unexpected(skipped.error());
            }
            if (peek() == ',') {
                advance();
            } else if (peek() != ']') {
                return error_here(fmt::format("expected ',' or ']' after an array element, found {}",
                                              describe_char(peek())));
            }
        }
    }

    std::string_view m_text;
    // Byte offset into m_text; m_line and m_column follow it in characters.
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_column = 1;
    // Counts values across the whole document for the max_values limit.
    std::size_t m_values = 0;
};

}  // namespace

std::expected<Value, Problem> parse(std::string_view text) {
    // Validating first means the decoder only ever sees well-formed UTF-8; a validation failure is
    // returned as the Problem.
    if (auto valid = utf8::validate(text); !valid) {
        return std::unexpected(valid.error());
    }
    return Parser(text).parse_document();
}

}  // namespace config::json5
