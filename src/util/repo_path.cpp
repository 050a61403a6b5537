#include "util/repo_path.hpp"

#include "util/shown.hpp"

#include <fmt/format.h>

namespace util {

std::string non_os_path_message(std::string_view path) {
    return fmt::format("cannot represent {} as a filesystem path", quote_path(path));
}

Result<std::filesystem::path> to_relative_fs_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || (!path.empty() && path.front() == '/')) {
        return fail(Error(non_os_path_message(path)));
    }
    // A `..` component would leave the working tree; the index never holds one, so a path that
    // does is not a repository path.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return fail(Error(non_os_path_message(path)));
        }
        start = end + 1;
    }
    return std::filesystem::path(std::string(path));
}

Result<std::filesystem::path> to_fs_path(const std::filesystem::path& work_dir, std::string_view path) {
    auto relative = to_relative_fs_path(path);
    if (!relative) {
        return fail(relative.error());
    }
    if (path.empty()) {
        return work_dir;
    }
    return work_dir / *relative;
}

}  // namespace util
