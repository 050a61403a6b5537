#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook {

// The lines between these markers belong to frondelle; a later `init` rewrites only them, so a
// hook can hold other commands too.
inline constexpr std::string_view begin_marker = "# frondelle begin";
inline constexpr std::string_view end_marker = "# frondelle end";
inline constexpr std::string_view shebang = "#!/bin/sh\n";

// The marked block that runs `command` with `flags`, passing on the hook's own arguments and
// exiting with the program's status when it fails.
std::string hook_block(std::string_view command, const std::vector<std::string>& flags);

// A new hook file holding only the block.
std::string new_hook(std::string_view block);

// A new hook file that first runs the hook it replaced, kept beside it as `legacy_name` (a plain
// file name in the same directory), as that one ran before: with the hook's arguments, and only
// when it is executable (git ran only an executable hook). Its failure ends the hook with its
// status; then the block.
std::string new_hook_after(std::string_view legacy_name, std::string_view block);

// The line of the block that runs the program: what to add to a hook some other tool owns.
std::string hook_line(std::string_view command, const std::vector<std::string>& flags);

// `content` with its marked block replaced by `block`, keeping every byte around it. nullopt
// when `content` has no block: no begin marker, or the first end marker comes before it.
std::optional<std::string> replace_block(std::string_view content, std::string_view block);

}  // namespace hook
