#pragma once

#include "report/display.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hook {

// Failures of the hook installer; each tags the util::Error it builds.
enum class HookError : std::uint8_t {
    BareRepository,   // "bare repository: frondelle cannot install a pre-commit hook"
    Interpolate,      // "failed to interpolate core.hooksPath: {}"
    CreateDirectory,  // "failed to create {}"
    Read,             // "failed to read {}"
    AlreadyExists,    // "pre-commit hook already exists at {}\nUse --force to overwrite"
    Remove,           // "failed to remove {}"
    Write,            // "failed to write {}"
};

// Installs or updates the pre-commit hook of the repository around the current directory so
// that it runs frondelle with `flags`, and reports the outcome as one line under `parent`.
// Outside any repository it shows a warning and succeeds. An existing hook without our marked
// block is replaced only with `force`; the hook is replaced atomically, so a failed write leaves
// the old one in place.
util::Result<void> install_hook(bool force, const std::vector<std::string>& flags, const report::Line& parent);

// Expands a path value of git's configuration as git does: a leading "~/" (or a lone "~") is
// $HOME, "~user/" that user's home directory, "%(prefix)/" git's installation prefix.
util::Result<std::string> interpolate_config_path(std::string_view value);

// The command the hook runs for the program at `exe`: "./<relative path>" when it lies inside
// `work_dir` (the hook runs at the top of the working tree), else the first `frondelle` on
// `search_path`, else `exe` itself.
std::string hook_command(const std::filesystem::path& exe, const std::filesystem::path& work_dir,
                         std::string_view search_path);

}  // namespace hook
