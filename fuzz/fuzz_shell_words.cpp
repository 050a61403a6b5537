// Splits arbitrary bytes into words as a configured command line is split. When that succeeds,
// the words written back single-quoted must split into the same words again.
#include "config/shell_words.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto words = config::split_shell_words(line);
    if (!words) {
        return 0;
    }
    std::string quoted;
    for (const std::string& word : *words) {
        quoted += quoted.empty() ? "'" : " '";
        for (const char c : word) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        quoted += '\'';
    }
    auto again = config::split_shell_words(quoted);
    if (!again || *again != *words) {
        std::abort();
    }
    return 0;
}
