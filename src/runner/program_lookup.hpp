#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The directories where projects install their own tools, tried in this order in every
// directory from a command's working directory up to the top of the working tree. These are the
// POSIX layouts: npm's "node_modules/.bin", Composer's "vendor/bin" and a Python virtual
// environment's ".venv/bin" (a Windows port would use ".venv/Scripts" instead).
inline constexpr std::string_view local_tool_dirs[] = {"node_modules/.bin", "vendor/bin", ".venv/bin"};

// The `PATH` under which the commands of `working_dir` run: every local tool directory found
// between `working_dir` and `work_tree_root` (deepest first), then the entries of `path`, the
// program's own `PATH` (nullopt when unset). Nothing found, or a tool directory whose name
// contains ':' and so cannot be written into a `PATH`, gives nullopt: the commands then inherit
// the program's `PATH` unchanged. Directories above `work_tree_root` are never looked at.
std::optional<std::string> search_path_for(const std::filesystem::path& working_dir,
                                           const std::filesystem::path& work_tree_root,
                                           const std::optional<std::string>& path);

// The file that running `word` starts: an absolute `word` as is, a `word` containing '/' taken
// relative to `working_dir`, any other `word` looked up along `search_path` (or the program's
// `PATH` when absent; relative entries count from `working_dir`). The first regular file we may
// execute wins. Never fails: when nothing is found, `word` comes back unchanged and starting it
// reports the system's error later.
std::string resolve_program(const std::string& word, const std::filesystem::path& working_dir,
                            const std::optional<std::string>& search_path);

// Where a program word without a "/" was looked for, for the message that it was not found:
// "not found in ./node_modules/.bin, ../vendor/bin, or PATH" with the local tool directories of
// `search_path` (as search_path_for made it) relative to `working_dir`. Without any, the names
// where a project would install the tool are given, as that is what is usually missing after a
// fresh clone: "not found in ./node_modules/.bin, ./vendor/bin, ./.venv/bin, or PATH".
std::string describe_not_found(const std::filesystem::path& working_dir, const std::optional<std::string>& search_path);

// A tool directory nearest to some of a command's files that the program it starts does not
// come from: in a repository of several projects, a command run from the top finds the top's
// tools or PATH's, not the copy a project installed for its own files.
struct PassedOver {
    std::filesystem::path dir;  // the tool directory, e.g. "<root>/packages/a/node_modules/.bin"
    std::size_t files = 0;      // how many of the files it is the nearest to
    bool has_own = false;       // it holds a program of the same name, which did not run
};

// For each of `files`, the nearest directory (from the file's own up to `work_tree_root`) that
// has any of the local tool directories; those directories, where `program` (the file that
// running `word` starts) is not in any of them, one entry each, in path order. The entry names
// the tool directory with a `word` of its own when there is one, else the first in
// local_tool_dirs' order. Empty for a `word` with a "/": a path names its program itself.
std::vector<PassedOver> passed_over_tool_dirs(const std::string& word, const std::string& program,
                                              std::span<const std::filesystem::path> files,
                                              const std::filesystem::path& work_tree_root);

// "not packages/a/node_modules/.bin/eslint (nearest to 3 files)", or "not from
// packages/a/node_modules/.bin (nearest to 1 file)" where it has no `word` of its own: what each of
// `passed` would have offered, with paths below `work_tree_root` relative to it.
std::string describe_passed_over(const std::string& word, const std::vector<PassedOver>& passed,
                                 const std::filesystem::path& work_tree_root);

// `program` as messages show it: relative to `work_tree_root` below it, elsewhere in full, quoted
// as git quotes paths.
std::string shown_program(const std::string& program, const std::filesystem::path& work_tree_root);

// True for a regular file (symbolic links followed) that the effective user may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace runner
