#include "hook/hook_script.hpp"

#include "util/shell_quote.hpp"

namespace hook {

std::string hook_line(std::string_view command, const std::vector<std::string>& flags) {
    std::string line = util::shell_quote(command, util::Quoting::WhenNeeded);
    for (const auto& flag : flags) {
        line += ' ';
        line += util::shell_quote(flag, util::Quoting::WhenNeeded);
    }
    return line + " \"$@\" || exit $?";
}

std::string hook_block(std::string_view command, const std::vector<std::string>& flags) {
    std::string block(begin_marker);
    block += '\n';
    block += hook_line(command, flags);
    block += '\n';
    block += end_marker;
    block += '\n';
    return block;
}

std::string new_hook(std::string_view block) {
    return std::string(shebang) + std::string(block);
}

std::string new_hook_after(std::string_view legacy_name, std::string_view block) {
    // Outside the block, which a later init rewrites; `$0` is the hook as git ran it.
    const std::string legacy = "\"$(dirname \"$0\")\"/" + util::shell_quote(legacy_name, util::Quoting::WhenNeeded);
    std::string hook(shebang);
    hook += "# The hook this one replaced, kept beside it: it runs first, as it ran before.\n";
    hook += "if [ -x " + legacy + " ]; then " + legacy + " \"$@\" || exit $?; fi\n";
    hook += block;
    return hook;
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
