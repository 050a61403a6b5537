#include "report/text_width.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace report {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters drawn with no width of their own: combining marks, zero-width spaces and joiners,
// variation selectors.
constexpr std::array<Range, 22> zero_width{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06ED}, {0x0900, 0x0903}, {0x093A, 0x094F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
}};

// East Asian wide and fullwidth characters, and the emoji blocks terminals draw two columns wide.
constexpr std::array<Range, 20> double_width{{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
}};

bool in(const auto& ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t value, const Range& r) { return value < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

std::size_t codepoint_width(char32_t cp) {
    if (cp < zero_width.front().first) {
        return 1;  // the common case: ASCII and Latin text
    }
    if (in(zero_width, cp)) {
        return 0;
    }
    return in(double_width, cp) ? 2 : 1;
}

// Decodes the character at `pos`; its length goes to `len`. nullopt for a byte that does not
// start a valid sequence (then `len` is 1).
std::optional<char32_t> decode(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto decoded = util::utf8::decode(text, pos);
    len = decoded ? decoded->length : 1;
    return decoded ? std::optional<char32_t>(decoded->code_point) : std::nullopt;
}

// Length of the escape sequence at `pos` (ESC [ parameters final-byte), 0 when none starts there.
std::size_t escape_length(std::string_view text, std::size_t pos) {
    if (text[pos] != '\x1b' || pos + 1 >= text.size() || text[pos + 1] != '[') {
        return 0;
    }
    for (std::size_t i = pos + 2; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x40 && c <= 0x7E) {
            return i + 1 - pos;
        }
    }
    return text.size() - pos;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (auto esc = escape_length(text, pos)) {
            pos += esc;
            continue;
        }
        std::size_t len = 0;
        auto cp = decode(text, pos, len);
        width += cp ? codepoint_width(*cp) : 1;
        pos += len;
    }
    return width;
}

std::string fit_to_width(std::string_view text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t pos = 0;
    bool styled = false;
    while (pos < text.size()) {
        if (auto esc = escape_length(text, pos)) {
            styled = true;
            pos += esc;
            continue;
        }
        std::size_t len = 0;
        auto cp = decode(text, pos, len);
        std::size_t w = cp ? codepoint_width(*cp) : 1;
        if (width + w > columns) {
            std::string out(text.substr(0, pos));
            if (styled) {
                out += "\x1b[0m";  // SGR 0: end any colour opened before the cut
            }
            return out;
        }
        width += w;
        pos += len;
    }
    return std::string(text);
}

std::string sanitize_line_text(std::string_view text, InvalidBytes invalid, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        auto cp = decode(text, pos, len);
        if (!cp) {
            if (invalid == InvalidBytes::Replace) {
                out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            } else {
                out += text[pos];
            }
        } else if (*cp == '\n' && breaks == LineBreaks::Keep) {
            out += '\n';
        } else if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp <= 0x9F)) {
            out += ' ';
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

}  // namespace report
