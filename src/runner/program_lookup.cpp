/*
 * Finds the file a command word starts and the PATH its commands run under, and words the messages
 * about both. search_path_for collects local tool directories from a working directory up to the
 * working-tree root and puts them before the program's PATH. resolve_program walks such a
 * colon-separated list the way execvp would, and describe_not_found reads the local part back out
 * of it. passed_over_tool_dirs walks up from each file's directory, remembering each directory's
 * answer, to find tool directories the resolved program did not come from. lies_within and
 * normal_dir keep every upward walk inside the root and visit each directory once.
 */
#include "runner/program_lookup.hpp"

#include "util/shown.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

namespace runner {

namespace {

namespace fs = std::filesystem;

// True when `root` is a component-wise prefix of `dir` ("/a/b" is not a prefix of "/a/bc").
bool lies_within(const fs::path& dir, const fs::path& root) {
    // Walks both paths component by component: dir "/a/b/c" with root "/a/b" gives true, dir "/a"
    // with root "/a/b" runs out first and gives false, and equal paths count as within.
    auto d = dir.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++d) {
        if (r->empty()) {
            continue;  // a trailing separator of `root`
        }
        if (d == dir.end() || *d != *r) {
            return false;
        }
    }
    // Every component of root matched, so dir is root itself or below it.
    return true;
}

// Splits at every ':' and keeps empty entries: "a::b" gives {"a", "", "b"}, "a:" gives {"a", ""}
// and "" gives {""}. The views point into `list`, so it must outlive them.
std::vector<std::string_view> split_path_list(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = list.find(':', start);
        entries.push_back(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            return entries;
        }
        start = colon + 1;
    }
}

std::string default_path() {
    // What execvp searches when PATH is unset.
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    // confstr returns 0 when the system has no value for _CS_PATH; the fixed list stands in.
    if (size == 0) {
        return "/bin:/usr/bin";
    }
    std::string value(size, '\0');
    confstr(_CS_PATH, value.data(), value.size());
    // The size confstr reports includes the terminating NUL it wrote, which the std::string must
    // not keep.
    value.resize(size - 1);
    return value;
}

// The normal form without a trailing separator, so that walking up visits each directory once.
fs::path normal_dir(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" normalizes to a path with an empty filename; its parent_path is "/a/b". "/" has no
    // relative path and is kept as is, since it has no parent to go to.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Below the working tree relative to its root, elsewhere in full; quoted as git quotes paths.
std::string shown_path(const fs::path& file, const fs::path& work_tree_root) {
    const fs::path relative = file.lexically_normal().lexically_relative(normal_dir(work_tree_root));
    // An empty result means no relative form could be formed, and a leading ".." means the file
    // lies outside the root; both are shown in full.
    if (relative.empty() || *relative.begin() == "..") {
        return util::quote_path(file.string());
    }
    return util::quote_path(relative.string());
}

}  // namespace

std::vector<PassedOver> passed_over_tool_dirs(const std::string& word, const std::string& program,
                                              std::span<const fs::path> files, const fs::path& work_tree_root) {
    std::vector<PassedOver> passed;
    if (word.find('/') != std::string::npos) {
        return passed;
    }
    const fs::path root = normal_dir(work_tree_root);
    // Normalized the same way as the tool directories found below, so an equal comparison means
    // the program came from that tool directory.
    const fs::path program_dir = normal_dir(fs::path(program).parent_path());
    // By directory: the tool directory a file there passes over, if any. Files share directories
    // and directories share parents, so each directory is looked at once.
    std::map<fs::path, std::optional<fs::path>> by_dir;
    std::map<fs::path, PassedOver> found;
    const auto look_up = [&](const fs::path& start) {
        std::vector<fs::path> walked;
        std::optional<fs::path> answer;
        // Stops once dir leaves the root, so nothing above the working tree is looked at.
        for (fs::path dir = start; lies_within(dir, root); dir = dir.parent_path()) {
            // Another file already settled this directory; its answer, possibly none, also holds
            // for every directory walked on this call.
            if (const auto known = by_dir.find(dir); known != by_dir.end()) {
                answer = known->second;
                break;
            }
            walked.push_back(dir);
            std::vector<fs::path> here;
            for (const std::string_view name : local_tool_dirs) {
                std::error_code ec;
                if (fs::is_directory(dir / name, ec)) {
                    here.push_back(dir / name);
                }
            }
            // The nearest directory with any tool directory ends the walk. If the program came
            // from one of them, nothing is passed over and the answer stays empty; otherwise a
            // tool directory holding its own `word` is named before the first in table order.
            if (!here.empty()) {
                if (std::ranges::find(here, program_dir) == here.end()) {
                    const auto own =
                        std::ranges::find_if(here, [&](const fs::path& d) { return is_executable_file(d / word); });
                    answer = own != here.end() ? *own : here.front();
                }
                break;
            }
            // "/" is its own parent, and the root is the last directory to look at.
            if (!dir.has_relative_path() || dir == root) {
                break;
            }
        }
        // Caches every walked directory, including negative answers, so a later file in any of
        // them costs one map lookup. Example: packages/a/x.js walks packages/a and, if it finds
        // packages/a/node_modules/.bin, packages/a/y.js reuses that answer.
        for (const fs::path& dir : walked) {
            by_dir.emplace(dir, answer);
        }
        return answer;
    };
    for (const fs::path& file : files) {
        if (const std::optional<fs::path> passed_dir = look_up(normal_dir(file.parent_path()))) {
            // Keyed by tool directory, so files sharing one are counted together and the result
            // comes out in path order.
            PassedOver& entry = found[*passed_dir];
            entry.dir = *passed_dir;
            ++entry.files;
        }
    }
    for (auto& [dir, entry] : found) {
        // Checked once per entry rather than once per file.
        entry.has_own = is_executable_file(dir / word);
        passed.push_back(std::move(entry));
    }
    return passed;
}

std::string describe_passed_over(const std::string& word, const std::vector<PassedOver>& passed,
                                 const fs::path& work_tree_root) {
    std::string text;
    for (const PassedOver& entry : passed) {
        // A separator goes before every entry but the first.
        text += text.empty() ? "" : ", ";
        text += entry.has_own ? fmt::format("not {}", shown_path(entry.dir / word, work_tree_root))
                              : fmt::format("not from {}", shown_path(entry.dir, work_tree_root));
        text += fmt::format(" (nearest to {} file{})", entry.files, entry.files == 1 ? "" : "s");
    }
    return text;
}

std::string shown_program(const std::string& program, const fs::path& work_tree_root) {
    return shown_path(program, work_tree_root);
}

std::optional<std::string> search_path_for(const fs::path& working_dir, const fs::path& work_tree_root,
                                           const std::optional<std::string>& path) {
    const fs::path root = normal_dir(work_tree_root);
    std::vector<std::string> kept;
    // Deepest directory first; within a directory, local_tool_dirs' order.
    for (fs::path dir = normal_dir(working_dir); lies_within(dir, root); dir = dir.parent_path()) {
        for (const std::string_view name : local_tool_dirs) {
            const fs::path candidate = dir / name;
            std::error_code ec;
            if (fs::is_directory(candidate, ec)) {
                kept.push_back(candidate.string());
            }
        }
        // Without this stop, "/" would be visited again and again as its own parent when the root
        // is "/".
        if (!dir.has_relative_path()) {
            break;  // reached "/": its parent is itself
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    std::string joined;
    for (const std::string& dir : kept) {
        // One such directory makes the whole list unusable rather than being skipped, since the
        // order of the remaining entries would no longer match what was found.
        if (dir.find(':') != std::string::npos) {
            return std::nullopt;  // a PATH entry cannot contain its own separator
        }
        if (!joined.empty()) {
            joined += ':';
        }
        joined += dir;
    }
    // With PATH unset only the local directories remain, with no trailing ':' that would add an
    // empty entry.
    if (path) {
        joined += ':';
        joined += *path;
    }
    return joined;
}

std::string describe_not_found(const fs::path& working_dir, const std::optional<std::string>& search_path) {
    std::vector<std::string> places;
    if (search_path) {
        // search_path_for puts the local tool directories first; PATH's own entries follow.
        for (const std::string_view entry : split_path_list(*search_path)) {
            const bool local = std::ranges::any_of(local_tool_dirs, [&](std::string_view name) {
                // The name must follow a '/', so a directory merely ending in the same letters
                // does not count.
                return entry.ends_with(name) && entry.size() > name.size() && entry[entry.size() - name.size() - 1] == '/';
            });
            if (!local) {
                break;
            }
            const fs::path relative = fs::path(entry).lexically_relative(working_dir);
            const std::string text = relative.empty() ? std::string(entry) : relative.string();
            // Example with working_dir "<root>/web": "<root>/web/node_modules/.bin" becomes
            // "./node_modules/.bin" and "<root>/node_modules/.bin" becomes "../node_modules/.bin";
            // absolute and ".." forms stay as they are.
            places.push_back(text.starts_with("..") || text.starts_with('/') ? text : "./" + text);
        }
    }
    // No search path, or one that starts with PATH's entries, names every table entry as a place
    // to install the tool.
    if (places.empty()) {
        for (const std::string_view name : local_tool_dirs) {
            places.push_back("./" + std::string(name));
        }
    }
    std::string text = "not found in ";
    for (const std::string& place : places) {
        text += place;
        // Several places give "a, b, or PATH"; a single one gives "a or PATH".
        text += places.size() > 1 ? ", " : " ";
    }
    return text + "or PATH";
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link fails here, and S_ISREG rejects a directory
    // even when its execute bits are set.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // AT_EACCESS: the effective ids decide, as they do for execve.
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string resolve_program(const std::string& word, const fs::path& working_dir,
                            const std::optional<std::string>& search_path) {
    // Nothing to look up; the empty word is handed back for starting to report.
    if (word.empty()) {
        return word;
    }
    if (word.front() == '/') {
        return word;
    }
    // A word with a '/' is never looked up along the list: only working_dir / word is tried.
    if (word.find('/') != std::string::npos) {
        const fs::path candidate = working_dir / word;
        return is_executable_file(candidate) ? candidate.string() : word;
    }
    // The given search path wins, then the environment's PATH, then the system default.
    std::string list;
    if (search_path) {
        list = *search_path;
    } else if (const char* env = std::getenv("PATH"); env != nullptr) {
        list = env;
    } else {
        list = default_path();
    }
    for (const std::string_view entry : split_path_list(list)) {
        // An empty entry means the current directory, which for a command is its working directory.
        const fs::path candidate = working_dir / fs::path(entry) / word;
        if (is_executable_file(candidate)) {
            return candidate.string();
        }
    }
    // Not found anywhere: starting the word later produces the system's own error.
    return word;
}

}  // namespace runner
