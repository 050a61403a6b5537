/*
 * Walks the text one UTF-8 sequence at a time, counting lines and character columns so the first
 * bad sequence is reported where a person would look. The byte in the message is its 0-based
 * offset.
 */
#include "config/utf8.hpp"

#include <fmt/format.h>

namespace config::utf8 {

std::expected<void, Problem> validate(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = util::utf8::sequence_length(text, pos);
        if (length == 0) {
            return std::unexpected(Problem{fmt::format("invalid utf-8 sequence (byte {})", pos), {line, column}});
        }
        if (text[pos] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        pos += length;
    }
    return {};
}

}  // namespace config::utf8
