#include "hook/hook_script.hpp"

#include "util/shell_quote.hpp"

namespace hook {

std::string hook_block(std::string_view command, const std::vector<std::string>& flags) {
    std::string block(begin_marker);
    block += '\n';
    block += util::shell_quote(command, util::Quoting::WhenNeeded);
    for (const auto& flag : flags) {
        block += ' ';
        block += util::shell_quote(flag, util::Quoting::WhenNeeded);
    }
    block += " \"$@\" || exit $?\n";
    block += end_marker;
    block += '\n';
    return block;
}

std::string new_hook(std::string_view block) {
    return std::string(shebang) + std::string(block);
}

std::optional<std::string> replace_block(std::string_view content, std::string_view block) {
    const std::size_t begin = content.find(begin_marker);
    const std::size_t end = content.find(end_marker);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        return std::nullopt;
    }
    // The old end marker's line feed ends the new block, so the text after it stays byte for byte.
    std::string_view trimmed = block;
    while (!trimmed.empty() && std::string_view(" \t\n\r\f\v").find(trimmed.back()) != std::string_view::npos) {
        trimmed.remove_suffix(1);
    }
    std::string updated(content.substr(0, begin));
    updated += trimmed;
    const std::string_view after = content.substr(end + end_marker.size());
    // A hook whose last line is the end marker without a line feed gets one: every line of a
    // script ends with one, and an editor or tool that appends to the hook expects it.
    if (after.empty()) {
        updated += '\n';
    }
    updated += after;
    return updated;
}

}  // namespace hook
