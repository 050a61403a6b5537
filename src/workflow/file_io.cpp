/*
 * Provides file helpers over raw POSIX calls. read_file reads a whole file, retrying reads
 * interrupted by signals. replace_file writes to a temporary file in the same directory, syncs it,
 * and renames it over the target. examine_parents and occupied inspect a repository path with
 * lstat, so links are never followed.
 */
#include "workflow/file_io.hpp"

#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace workflow {

util::Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return util::fail(util::errno_error(errno));
    }
    util::UniqueFd owner(fd);
    std::string content;
    // Reads in 64 KiB chunks until read returns 0 at end of file.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail(util::errno_error(errno));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

util::Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // Beside the file, under a short name of its own: a name built from the file's own could
    // exceed the file system's limit for long names.
    std::string temp = (path.parent_path() / ".frondelle-XXXXXX").string();
    // mkstemp fills in the XXXXXX and creates the file exclusively.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return util::fail(util::system_error("mkstemp", errno));
    }
    util::UniqueFd owner(fd);
    // errno is saved before unlink, which may overwrite it.
    auto cleanup = [&](const char* what) {
        const int error = errno;
        ::unlink(temp.c_str());
        return util::fail(util::system_error(what, error));
    };
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return cleanup("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Only the permission, setuid, setgid and sticky bits are passed on; any file-type bits are
    // dropped.
    if (::fchmod(fd, mode & 07777) != 0) {
        return cleanup("fchmod");
    }
    // The content reaches the disk before the rename makes it visible under the real name.
    if (::fsync(fd) != 0) {
        return cleanup("fsync");
    }
    // The descriptor is closed before the rename. A failed rename still unlinks the temporary
    // file.
    owner.reset();
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        return cleanup("rename");
    }
    return {};
}

Parents examine_parents(const std::filesystem::path& work_dir, const std::string& path) {
    // Checks each proper prefix in turn, so "a/b/c" checks "a" and then "a/b", but never "a/b/c"
    // itself.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        struct stat st{};
        if (::lstat((work_dir / std::filesystem::path(parent)).c_str(), &st) != 0) {
            return {Parents::Kind::Missing, {}};
        }
        // lstat reports a link as a link, so a link to a directory is also Blocked.
        if (!S_ISDIR(st.st_mode)) {
            return {Parents::Kind::Blocked, parent};
        }
    }
    return {};
}

bool occupied(const std::filesystem::path& work_dir, const std::string& path) {
    switch (examine_parents(work_dir, path).kind) {
        case Parents::Kind::Blocked: return true;
        // A missing parent means nothing can stand at the path.
        case Parents::Kind::Missing: return false;
        case Parents::Kind::Directories: break;
    }
    struct stat st{};
    // With every parent a directory, anything at the path itself, of any kind, counts.
    return ::lstat((work_dir / std::filesystem::path(path)).c_str(), &st) == 0;
}

}  // namespace workflow
