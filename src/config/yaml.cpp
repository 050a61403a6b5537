#include "config/yaml.hpp"

#include "config/utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace config::yaml {

namespace {

// Turns yaml-cpp's marks into places in the text. yaml-cpp counts columns in bytes and leaves a
// byte order mark out of its count; people count characters.
class Locator {
public:
    explicit Locator(std::string_view text) : m_text(text) {
        m_bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        m_line_starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                m_line_starts.push_back(i + 1);
            }
        }
    }

    // The byte offset of `mark` in the text, or nullopt when it is not a place in it.
    std::optional<std::size_t> offset(const YAML::Mark& mark) const {
        if (mark.is_null() || mark.line < 0 || mark.column < 0 ||
            static_cast<std::size_t>(mark.line) >= m_line_starts.size()) {
            return std::nullopt;
        }
        const auto line = static_cast<std::size_t>(mark.line);
        const std::size_t at = m_line_starts[line] + (line == 0 ? m_bom : 0) + static_cast<std::size_t>(mark.column);
        return std::min(at, m_text.size());
    }

    Position position(const YAML::Mark& mark) const {
        const auto at = offset(mark);
        if (!at) {
            return {};
        }
        const auto line = static_cast<std::size_t>(mark.line);
        std::size_t column = 1;
        for (std::size_t i = m_line_starts[line] + (line == 0 ? m_bom : 0); i < *at;) {
            i += utf8::decode(m_text, i).length;
            ++column;
        }
        return {line + 1, column};
    }

private:
    std::string_view m_text;
    std::vector<std::size_t> m_line_starts;
    std::size_t m_bom = 0;
};

// Resolves an untagged plain scalar the way YAML 1.2's core schema does, so `false` in
// `[lint, false]` is a boolean while `lint` stays a string.
void resolve_plain(Value& value, const std::string& text) {
    static const RE2 integer(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
    static const RE2 floating(
        R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    value.text = text;
    if (text == "true" || text == "True" || text == "TRUE") {
        value.kind = Value::Kind::Boolean;
        value.boolean = true;
    } else if (text == "false" || text == "False" || text == "FALSE") {
        value.kind = Value::Kind::Boolean;
    } else if (text == "null" || text == "Null" || text == "NULL" || text == "~" || text.empty()) {
        value.kind = Value::Kind::Null;
    } else if (RE2::FullMatch(text, integer)) {
        value.kind = Value::Kind::Integer;
    } else if (RE2::FullMatch(text, floating)) {
        value.kind = Value::Kind::Float;
    } else {
        value.kind = Value::Kind::String;
    }
}

std::string duplicate_key_message(std::string_view key, const Position& first) {
    return first.line != 0 ? fmt::format("invalid entry: found duplicate key \"{}\" (first on line {})", key, first.line)
                           : fmt::format("invalid entry: found duplicate key \"{}\"", key);
}

// Thrown out of the event handler to end the parse with our own reason.
struct Stop {
    Problem problem;
};

// Where a quoted scalar starting at byte `start` of `text` ends: the offset of its closing quote,
// or nullopt when the text ends first. yaml-cpp accepts a quote left open at the end of the
// input as if it had been closed there, so this is checked here.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t start) {
    const char quote = text[start];
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;  // escapes the next character, a quote included
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;  // '' stands for one quote inside single quotes
            } else {
                return i;
            }
        }
    }
    return std::nullopt;
}

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

bool is_blank_or_comment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

// The pattern whose entry holds line `index` (0-based): the nearest line above it, or it, that
// starts at the left margin, up to its colon. Empty when there is none.
std::string pattern_at(const std::vector<std::string_view>& lines, std::size_t index) {
    for (std::size_t i = std::min(index + 1, lines.size()); i-- > 0;) {
        const std::string_view line = lines[i];
        if (is_blank_or_comment(line) || line.front() == ' ' || line.front() == '\t' || line.front() == '-') {
            continue;
        }
        std::string_view key = line;
        if (key.front() == '"' || key.front() == '\'') {
            const auto end = key.find(key.front(), 1);
            key = end == std::string_view::npos ? key : key.substr(1, end - 1);
        } else if (const auto colon = key.find(':'); colon != std::string_view::npos) {
            key = key.substr(0, colon);
        }
        return std::string(key);
    }
    return {};
}

// The parser's own terms ("illegal map value", "end of map not found") turned into what is wrong
// in the configuration's terms: which pattern, and what was expected.
std::string explain(const YAML::Exception& error, std::string_view text, const Locator& locator) {
    const std::vector<std::string_view> lines = lines_of(text);
    const auto index = error.mark.line >= 0 ? static_cast<std::size_t>(error.mark.line) : lines.size();
    if (index >= lines.size()) {
        return error.msg;
    }
    const std::string_view line = lines[index];
    const std::string pattern = pattern_at(lines, index);
    const std::string in = pattern.empty() ? std::string() : fmt::format(" (in the entry of \"{}\")", pattern);
    // The line above the error that holds something, and its indentation.
    std::optional<std::size_t> previous;
    for (std::size_t i = index; i-- > 0;) {
        if (!is_blank_or_comment(lines[i])) {
            previous = i;
            break;
        }
    }
    const auto indent = [](std::string_view l) { return l.find_first_not_of(" \t"); };
    const auto has_tab_indent = [&](std::string_view l) {
        const auto first = indent(l);
        return first != std::string_view::npos && l.substr(0, first).find('\t') != std::string_view::npos;
    };
    if (has_tab_indent(line) || error.msg == YAML::ErrorMsg::TAB_IN_INDENTATION) {
        return fmt::format("line {} is indented with a tab; indent with spaces{}", index + 1, in);
    }
    const auto at = locator.offset(error.mark);
    if (error.msg == YAML::ErrorMsg::MAP_VALUE) {
        // `pattern command` with no colon: the parser takes both lines for one key and stumbles on
        // the colon of the next.
        if (previous && lines[*previous].find(':') == std::string_view::npos) {
            return fmt::format("expected \":\" between the pattern and its command on line {}", *previous + 1);
        }
        if (previous && indent(line) > indent(lines[*previous]) && lines[*previous].find(':') != std::string_view::npos &&
            !lines[*previous].ends_with(':')) {
            return fmt::format("line {} is indented more than the entry above it; a pattern starts at the left "
                               "margin",
                               index + 1);
        }
        return fmt::format("a command holding \": \" must be quoted, as in \"*.js\": \"eslint --rule 'a: b'\"{}", in);
    }
    if (error.msg == YAML::ErrorMsg::END_OF_MAP || error.msg == YAML::ErrorMsg::END_OF_SEQ) {
        // Text after a closing quote: `"eslint" --fix`.
        if (at && *at > 0 && *at <= text.size()) {
            std::size_t before = *at;
            while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) {
                --before;
            }
            if (before > 0 && before < *at && (text[before - 1] == '"' || text[before - 1] == '\'')) {
                return fmt::format("text follows a quoted command on line {}; quote the whole command, as in "
                                   "\"*.js\": \"eslint --fix\"{}",
                                   index + 1, in);
            }
        }
        return fmt::format("line {} does not line up with the lines above it: a pattern starts at the left margin, "
                           "and the commands of a list are indented alike, each after \"- \"{}",
                           index + 1, in);
    }
    if (error.msg == YAML::ErrorMsg::END_OF_SEQ_FLOW) {
        return fmt::format("a list opened with \"[\" is not closed with \"]\"{}", in);
    }
    if (error.msg == YAML::ErrorMsg::END_OF_MAP_FLOW) {
        return fmt::format("a mapping opened with \"{{\" is not closed with \"}}\"{}", in);
    }
    if (error.msg == YAML::ErrorMsg::BLOCK_ENTRY) {
        return fmt::format("a list entry (\"- \") on line {} where none can be: a list of commands goes below its "
                           "pattern, indented{}",
                           index + 1, in);
    }
    if (error.msg == YAML::ErrorMsg::UNKNOWN_TOKEN && at && *at < text.size()) {
        return fmt::format("a value cannot start with \"{}\"; quote it{}", text[*at], in);
    }
    if (error.msg.starts_with(YAML::ErrorMsg::INVALID_ESCAPE)) {
        return fmt::format("{} in double quotes; write \\\\ for a backslash, or use single quotes{}", error.msg, in);
    }
    return error.msg + in;
}

// Builds the Value tree straight from the parser's events, so that a document is refused as soon
// as it grows past the limits, before a tree of its own size exists.
class Builder : public YAML::EventHandler {
public:
    Builder(std::string_view text, const Locator& locator) : m_text(text), m_locator(locator) {}

    std::optional<Value>& root() { return m_root; }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (m_documents++ > 0) {
            throw Stop{{"found a second document, expected exactly one", m_locator.position(mark)}};
        }
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Value value;
        value.position = m_locator.position(mark);
        add(std::move(value), anchor, 1);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const auto found = m_anchors.find(anchor);
        if (found == m_anchors.end()) {
            // Anchored, but its value is still being read: it would contain itself.
            throw Stop{{"an alias refers to the value that contains it", m_locator.position(mark)}};
        }
        Value value = found->second.value;
        add(std::move(value), YAML::NullAnchor, found->second.count);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        Value value;
        value.position = m_locator.position(mark);
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            value.kind = Value::Kind::String;
            value.text = text;
            check_closed(mark, value.position);
        } else {
            resolve_plain(value, text);
        }
        add(std::move(value), anchor, 1);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Value::Kind::Sequence, mark, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Value::Kind::Mapping, mark, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Open {
        Value value;
        YAML::anchor_t anchor;
        std::size_t count;  // values in this subtree so far, itself included
        bool have_key = false;
        MappingEntry pending;  // the key waiting for its value
        std::unordered_map<std::string, Position> keys;  // where each was first given
    };
    struct Anchored {
        Value value;
        std::size_t count;
    };

    static const char* container_name(Value::Kind kind) {
        return kind == Value::Kind::Sequence ? "a list" : "a mapping";
    }

    void count_values(std::size_t count, Position position) {
        m_values += count;
        if (m_values > max_values) {
            throw Stop{{fmt::format("document expands to more than {} values", max_values), position}};
        }
    }

    bool expecting_key() const {
        return !m_stack.empty() && m_stack.back().value.kind == Value::Kind::Mapping && !m_stack.back().have_key;
    }

    void open(Value::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        Value value;
        value.kind = kind;
        value.position = m_locator.position(mark);
        count_values(1, value.position);
        if (m_stack.size() >= max_depth) {
            throw Stop{{fmt::format("nesting deeper than {} levels", max_depth), value.position}};
        }
        if (expecting_key()) {
            throw Stop{{fmt::format("{} cannot be a key, expected a string", container_name(kind)), value.position}};
        }
        m_stack.push_back(Open{std::move(value), anchor, 1, false, {}, {}});
    }

    void close() {
        Open done = std::move(m_stack.back());
        m_stack.pop_back();
        if (done.anchor != YAML::NullAnchor) {
            m_anchors[done.anchor] = Anchored{done.value, done.count};
        }
        place(std::move(done.value), done.count);
    }

    // A finished value of `count` values: a scalar, a null or a copy of an anchored value.
    void add(Value value, YAML::anchor_t anchor, std::size_t count) {
        // Keys are not counted, as in the JSON5 reader: the limit is on values.
        if (!expecting_key()) {
            count_values(count, value.position);
        }
        if (anchor != YAML::NullAnchor) {
            m_anchors[anchor] = Anchored{value, count};
        }
        place(std::move(value), count);
    }

    void place(Value value, std::size_t count) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return;
        }
        Open& parent = m_stack.back();
        parent.count += count;
        if (parent.value.kind == Value::Kind::Sequence) {
            parent.value.items.push_back(std::move(value));
            return;
        }
        if (!parent.have_key) {
            if (value.kind == Value::Kind::Sequence || value.kind == Value::Kind::Mapping) {
                throw Stop{{fmt::format("{} cannot be a key, expected a string", container_name(value.kind)),
                            value.position}};
            }
            if (const auto [first, added] = parent.keys.emplace(value.text, value.position); !added) {
                throw Stop{{duplicate_key_message(value.text, first->second), value.position}};
            }
            parent.pending = MappingEntry{std::move(value.text), value.position, {}};
            parent.have_key = true;
            return;
        }
        parent.pending.value = std::move(value);
        parent.value.entries.push_back(std::move(parent.pending));
        parent.pending = {};
        parent.have_key = false;
    }

    // yaml-cpp takes a quote left open to the end of the text as closed there, and pairs a quote
    // left open earlier with the opening quote of a later scalar, which leaves a strange pattern
    // or a puzzling syntax error further on. Both are an unclosed quote at the scalar's start: the
    // second shows as a quoted scalar that runs over a line break and whose closing quote is
    // followed by more text, where a quote that really closes a scalar is followed by the end of
    // the line, a comment or what separates it from the next value.
    void check_closed(const YAML::Mark& mark, Position position) const {
        const auto start = m_locator.offset(mark);
        if (!start || *start >= m_text.size() || (m_text[*start] != '"' && m_text[*start] != '\'')) {
            return;  // not written in quotes (an explicit tag on a plain scalar)
        }
        const auto end = closing_quote(m_text, *start);
        if (!end) {
            throw Stop{{"unclosed quote", position}};
        }
        if (m_text.substr(*start, *end - *start).find('\n') == std::string_view::npos) {
            return;
        }
        std::size_t next = *end + 1;
        while (next < m_text.size() && (m_text[next] == ' ' || m_text[next] == '\t')) {
            ++next;
        }
        if (next < m_text.size() && std::string_view("\r\n#,]}:").find(m_text[next]) == std::string_view::npos) {
            throw Stop{{"unclosed quote", position}};
        }
    }

    std::string_view m_text;
    const Locator& m_locator;
    std::optional<Value> m_root;
    std::vector<Open> m_stack;
    std::unordered_map<YAML::anchor_t, Anchored> m_anchors;
    std::size_t m_values = 0;
    std::size_t m_documents = 0;
};

}  // namespace

std::expected<Value, Problem> parse(std::string_view text) {
    if (auto valid = utf8::validate(text); !valid) {
        return std::unexpected(valid.error());
    }
    // YAML allows no C0 control character but tab, line feed and carriage return; yaml-cpp drops
    // a NUL inside a plain scalar silently (so a command would run without it) and quotes other
    // ones raw into its messages. Refuse them here, with their position.
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return std::unexpected(
                Problem{fmt::format("control character 0x{:02x} is not allowed", byte), {line, column}});
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    const Locator locator(text);
    Builder builder(text, locator);
    // yaml-cpp reports every problem by throwing; nothing of it may leave this function.
    try {
        std::istringstream stream{std::string(text)};
        YAML::Parser parser(stream);
        while (parser.HandleNextDocument(builder)) {
        }
    } catch (const Stop& stop) {
        return std::unexpected(stop.problem);
    } catch (const YAML::DeepRecursion& error) {
        return std::unexpected(Problem{"values are nested too deeply", locator.position(error.mark)});
    } catch (const YAML::Exception& error) {
        // A glob written bare, as in `*.js: eslint`, is the likeliest slip in this file, and YAML
        // reads the leading "*" as an alias; yaml-cpp then speaks of anchors, which says nothing
        // to someone who never wrote one. A text that defines anchors keeps the plain message.
        const auto at = locator.offset(error.mark);
        if (error.msg == YAML::ErrorMsg::UNKNOWN_ANCHOR && at && *at < text.size() && text[*at] == '*' &&
            text.find('&') == std::string_view::npos) {
            return std::unexpected(Problem{"a value starting with \"*\" must be quoted, as in \"*.js\": eslint",
                                           locator.position(error.mark)});
        }
        return std::unexpected(Problem{explain(error, text, locator), locator.position(error.mark)});
    } catch (const std::exception& error) {
        return std::unexpected(Problem{error.what(), {}});
    }
    if (!builder.root()) {
        return std::unexpected(Problem{"the document is empty, expected a mapping", {}});
    }
    return std::move(*builder.root());
}

}  // namespace config::yaml
