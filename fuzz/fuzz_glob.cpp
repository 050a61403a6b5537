// The first line of the input is a configuration pattern, every further line a path. The pattern
// is compiled as a configuration's pattern is, and each path is matched two ways: through the
// GlobSet (which answers whole names and name endings by hashing) and through the glob's own
// regex. The two must agree.
#include "config/glob.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view pattern = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    const std::string glob = config::glob_for_pattern(pattern);
    auto regex = config::glob_to_regex(glob);
    auto set = config::GlobSet::compile({glob});
    if (!regex && set) {
        std::abort();  // the set accepted a glob that does not translate
    }
    if (!regex || !set) {
        return 0;
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const RE2 reference(*regex, options);
    if (!reference.ok()) {
        return 0;  // past RE2's memory budget
    }

    std::vector<int> matches;
    while (!input.empty()) {
        const std::size_t line_end = input.find('\n');
        const std::string_view path = input.substr(0, line_end);
        input.remove_prefix(line_end == std::string_view::npos ? input.size() : line_end + 1);
        set->match(path, matches);
        if (!matches.empty() != RE2::FullMatch(path, reference)) {
            std::abort();
        }
    }
    return 0;
}
