/*
 * Checks repository paths with fstatat relative to a root descriptor, never following a link.
 * Per-component results are cached in a stack, so consecutive paths that share leading directories
 * repeat no lookups. enter() trims the stack to the prefix shared with the new directory and stats
 * only the components after it. lstat() enters the path's directory and then stats the file
 * itself.
 */
#include "util/directory_stack.hpp"

#include <fcntl.h>

#include <cerrno>

namespace util {

DirectoryStack::DirectoryStack(int root_fd) : m_root_fd(root_fd) {}

int DirectoryStack::enter(std::string_view dir) {
    if (dir.empty()) {
        return 0;
    }
    // Keep the directories that `dir` shares with the previous one.
    std::size_t depth = 0;
    // A remembered directory is kept only when `dir` ends at its end or continues with '/'. With
    // "a" and "a/b" on the stack, "a/bc" keeps only "a", since dir[3] is 'c'.
    while (depth < m_stack.size()) {
        const std::size_t end = m_stack[depth].end;
        if (end > dir.size() || (end < dir.size() && dir[end] != '/') ||
            std::string_view(m_path).substr(0, end) != dir.substr(0, end)) {
            break;
        }
        ++depth;
    }
    m_stack.resize(depth);
    m_path.resize(depth == 0 ? 0 : m_stack.back().end);
    // Resume after the kept prefix and the '/' that follows it.
    std::size_t start = depth == 0 ? 0 : m_path.size() + 1;
    while (start <= dir.size()) {
        std::size_t end = dir.find('/', start);
        if (end == std::string_view::npos) {
            end = dir.size();
        }
        if (!m_path.empty()) {
            m_path.push_back('/');
        }
        m_path.append(dir.substr(start, end - start));
        Dir next{.end = m_path.size(), .error_number = 0};
        // Once a component has failed, each deeper one inherits its error without a stat. So
        // "missing/x/y" reports ENOENT from "missing".
        if (!m_stack.empty() && m_stack.back().error_number != 0) {
            next.error_number = m_stack.back().error_number;
        } else {
            struct stat st {};
            if (::fstatat(m_root_fd, m_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                next.error_number = errno;
            } else if (!S_ISDIR(st.st_mode)) {
                next.error_number = ENOTDIR;  // a file, or a link, whatever it leads to
            }
        }
        m_stack.push_back(next);
        start = end + 1;
    }
    return m_stack.back().error_number;
}

int DirectoryStack::lstat(std::string_view path, struct stat& st) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        if (const int error_number = enter(path.substr(0, slash)); error_number != 0) {
            return error_number;
        }
    }
    // Copied into a member so that c_str() gives a terminated name without a new allocation for
    // each call.
    m_file.assign(path);
    return ::fstatat(m_root_fd, m_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool DirectoryStack::is_file(std::string_view path) {
    struct stat st {};
    return lstat(path, st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace util
