/*
 * Splits a line into words in one left-to-right pass. The word being built is kept in `word` and
 * moved into `words` at each unquoted blank and at the end of input. Quotes and escapes only add
 * characters to the current word and never end it, so touching pieces join into one word. An
 * unclosed quote returns the missing-quote error at once, and the words found so far are dropped.
 */
#include "config/shell_words.hpp"

namespace config {

namespace {

util::Error missing_quote() {
    return util::Error("missing closing quote");
}

}  // namespace

util::Result<std::vector<std::string>> split_shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // distinguishes an empty quoted word from no word at all
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '#' && !in_word) {
            while (i < n && line[i] != '\n') {
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 == n) {
                word.push_back('\\');
                in_word = true;
                ++i;
            } else if (line[i + 1] == '\n') {
                // The pair is skipped without setting in_word, so "a \\\n b" still gives two
                // words.
                i += 2;
            } else {
                word.push_back(line[i + 1]);
                in_word = true;
                i += 2;
            }
        } else if (c == '\'') {
            // Text is copied verbatim up to the next single quote: for "'a b'", close is 4 and the
            // slice is "a b".
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return util::fail(missing_quote());
            }
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i == n) {
                    return util::fail(missing_quote());
                }
                const char q = line[i];
                if (q == '"') {
                    ++i;
                    break;
                }
                if (q == '\\') {
                    if (i + 1 == n) {
                        return util::fail(missing_quote());
                    }
                    const char next = line[i + 1];
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        word.push_back(next);
                        i += 2;
                    } else if (next == '\n') {
                        i += 2;
                    } else {
                        // Only the backslash is kept here; the next character is read on the
                        // following pass, so "\x" stays as the two characters backslash and x.
                        word.push_back('\\');
                        ++i;
                    }
                    continue;
                }
                word.push_back(q);
                ++i;
            }
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace config
