#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Looks at repository paths below the working tree's root without going through a symbolic
// link: what stands beyond a link is outside the working tree as git sees it, so a path below a
// link is not there, whatever the link leads to. As git does, each leading directory is looked
// at (lstat) once and remembered while the paths that follow share it, so paths taken in order
// cost one look per directory that changes and one per file; no directory is opened. As with
// git, a directory swapped for a link between its look and the file's counts as it was.
// One per thread; the root descriptor must outlive it.
class DirectoryStack {
public:
    explicit DirectoryStack(int root_fd);

    // 0 when `dir` ("" for the root) is a directory reached through directories alone, else the
    // error number of the first component that is none: ENOTDIR for a file or a link, ENOENT
    // for nothing.
    int enter(std::string_view dir);
    // The stat data of `path` itself (a link is not followed), or the error number: as enter()
    // gives it for the path's directory, else the file's own.
    int lstat(std::string_view path, struct stat& st);
    // True when `path` names a regular file (not a link to one).
    bool is_file(std::string_view path);

private:
    struct Dir {
        std::size_t end = 0;    // where its name ends in m_path
        int error_number = 0;  // when it is no directory
    };
    int m_root_fd;
    std::vector<Dir> m_stack;
    std::string m_path;  // the directories of m_stack, joined by "/"
    std::string m_file;
};

}  // namespace util
