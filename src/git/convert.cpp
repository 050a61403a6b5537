/*
 * Converts content between git's stored form and the working-tree form through libgit2's filters,
 * and decides once per repository whether any conversion could apply at all. may_convert_any
 * checks core.autocrlf and scans every attribute file for words that set a converting attribute.
 * Conversions::decide keeps that answer as a single flag. When the flag says none,
 * hash_worktree_file and blob_to_worktree use plain object-database hashing and raw blob bytes and
 * skip the per-path filter lookup. has_conversion and content_to_worktree ignore the flag and load
 * the path's filter lists each time.
 */
#include "git/convert.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace git {

// Copies the blob's raw bytes with no filter applied, whatever the blob's path or attributes.
util::Result<std::string> blob_bytes(git_repository* repo, const git_oid& blob) {
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repo, &blob); rc < 0) {
        return util::fail(last_error(rc));
    }
    // The blob stays held by `owner` for the rest of the function, so the content pointer read
    // below is used while the blob is still held.
    const Blob owner(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(raw)),
                       static_cast<std::size_t>(git_blob_rawsize(raw)));
}

// Runs the repository-wide scan once and keeps only its boolean, so later per-path questions cost
// nothing when it was false. A failed scan is returned as an error, not as "converts".
util::Result<Conversions> Conversions::decide(git_repository* repo, const IndexFile& index,
                                              const std::filesystem::path& work_dir) {
    auto any = may_convert_any(repo, index, work_dir);
    if (!any) {
        return util::fail(any.error());
    }
    return Conversions(*any);
}

// A shared instance whose flag is true, so none() is false and every converts() call goes to
// has_conversion. It is also the default for blob_to_worktree.
const Conversions& Conversions::look_up_each() {
    static const Conversions each(true);
    return each;
}

util::Result<bool> Conversions::converts(git_repository* repo, std::string_view path) const {
    // A decided "nothing converts" answers every path without loading any attributes.
    if (!m_any) {
        return false;
    }
    return has_conversion(repo, path);
}

util::Result<git_oid> hash_worktree_file(git_repository* repo, const Conversions& conversions,
                                         const std::filesystem::path& fs_path, std::string_view path) {
    git_oid id{};
    // The repository path `path`, not `fs_path`, is what attribute patterns match. With fs_path
    // "/w/src/a.txt" and path "src/a.txt", "*.txt text" applies through git_repository_hashfile.
    // When none() holds, git_odb_hashfile hashes the bytes unfiltered.
    const int rc = conversions.none()
                       ? git_odb_hashfile(&id, fs_path.c_str(), GIT_OBJECT_BLOB)
                       : git_repository_hashfile(&id, repo, fs_path.c_str(), GIT_OBJECT_BLOB, std::string(path).c_str());
    if (rc < 0) {
        return util::fail(last_error(rc));
    }
    return id;
}

util::Result<git_oid> hash_worktree_link(const std::filesystem::path& fs_path, std::size_t size) {
    // One byte more than lstat said, so that a target that grew since shows as a full buffer
    // rather than passing for the whole.
    std::string target(size + 1, '\0');
    // readlink writes no terminating NUL and returns the number of bytes it placed in the buffer.
    const ssize_t n = ::readlink(fs_path.c_str(), target.data(), target.size());
    if (n < 0) {
        return util::fail(util::errno_error(errno));
    }
    git_oid id{};
    // The blob of a link is its target text, so n bytes are hashed. For a target "dir/x", lstat
    // gives 5, the buffer is 6, readlink returns 5, and those 5 bytes are hashed.
    if (const int rc = git_odb_hash(&id, target.data(), static_cast<std::size_t>(n), GIT_OBJECT_BLOB); rc < 0) {
        return util::fail(last_error(rc));
    }
    return id;
}

util::Result<std::string> blob_to_worktree(git_repository* repo, const git_oid& blob, std::string_view path,
                                           const Conversions& conversions) {
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repo, &blob); rc < 0) {
        return util::fail(call_failed(fmt::format("failed to read blob {}", git_oid_tostr_s(&blob)), rc));
    }
    Blob owner(raw);
    // With nothing converting, the stored bytes are already the working-tree bytes.
    if (conversions.none()) {
        return std::string(static_cast<const char*>(git_blob_rawcontent(raw)),
                           static_cast<std::size_t>(git_blob_rawsize(raw)));
    }
    // The library's initialiser rather than its _INIT macro, whose partial braces clang warns about.
    git_blob_filter_options options{};
    git_blob_filter_options_init(&options, GIT_BLOB_FILTER_OPTIONS_VERSION);
    // The default options skip binary blobs and return an empty buffer for them, which written
    // out would truncate the file; with no flags binary content passes through like git's.
    options.flags = 0;
    const std::string c_path(path);
    Buf out;
    // Applies the to-worktree filters chosen by the attributes of `path`: line endings, ident and
    // the smudge drivers.
    if (const int rc = git_blob_filter(out.get(), raw, c_path.c_str(), &options); rc < 0) {
        return util::fail(call_failed(fmt::format("failed to convert {} to working-tree form", c_path), rc));
    }
    return std::string(out.view());
}

util::Result<std::string> content_to_worktree(git_repository* repo, std::string_view path, std::string_view content) {
    const std::string c_path(path);
    git_filter_list* raw = nullptr;
    // No blob is passed, so the filters are chosen from the path's attributes alone.
    if (const int rc =
            git_filter_list_load(&raw, repo, nullptr, c_path.c_str(), GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT);
        rc < 0) {
        return util::fail(call_failed(fmt::format("failed to load the filters of {}", c_path), rc));
    }
    FilterList filters(raw);
    if (!filters) {
        return std::string(content);  // no conversion applies
    }
    Buf out;
    // Returns an error when a filter fails, for instance a required smudge driver whose command
    // exits non-zero.
    if (const int rc = git_filter_list_apply_to_buffer(out.get(), filters.get(), content.data(), content.size());
        rc < 0) {
        return util::fail(call_failed(fmt::format("failed to convert {} to working-tree form", c_path), rc));
    }
    return std::string(out.view());
}

// Tries the to-odb direction first, then to-worktree. It returns true at the first non-null list
// and false only when both are empty.
util::Result<bool> has_conversion(git_repository* repo, std::string_view path) {
    const std::string c_path(path);
    for (const git_filter_mode_t mode : {GIT_FILTER_TO_ODB, GIT_FILTER_TO_WORKTREE}) {
        git_filter_list* raw = nullptr;
        if (const int rc = git_filter_list_load(&raw, repo, nullptr, c_path.c_str(), mode, GIT_FILTER_DEFAULT);
            rc < 0) {
            return util::fail(call_failed(fmt::format("failed to load the filters of {}", c_path), rc));
        }
        const FilterList filters(raw);  // null when no conversion applies
        if (filters) {
            return true;
        }
    }
    return false;
}

namespace {

// Whether attribute text could set a converting attribute. Matching the bare words errs on the
// side of caution: a comment or a pattern containing one merely costs the per-path lookup.
bool names_conversion(std::string_view text) {
    // The bare words are matched anywhere in the text. "*.png binary" contains none of them and
    // counts as harmless, while "*.txt -text" matches "text".
    static constexpr std::array<std::string_view, 5> words{"text", "eol", "crlf", "ident", "filter"};
    // `working-tree-encoding` is found through "encoding".
    if (text.find("encoding") != std::string_view::npos) {
        return true;
    }
    for (const auto word : words) {
        if (text.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Missing and Harmless both let the scan go on. Only Converts ends it with true.
enum class FileText : std::uint8_t { Missing, Harmless, Converts };

// Reads the attribute file `file`; an unreadable one other than a missing one counts as converting.
FileText scan_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that exists but cannot be opened, or whose existence cannot be checked, counts as
        // converting. Only a file known to be absent is Missing.
        return std::filesystem::exists(file, ec) || ec ? FileText::Converts : FileText::Missing;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The whole file is read into memory and searched as a single string.
    return names_conversion(text.view()) ? FileText::Converts : FileText::Harmless;
}

// Answers from a configuration snapshot. An unset key means false.
util::Result<bool> autocrlf_set(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);
    const char* value = nullptr;
    const int rc = git_config_get_string(&value, config.get(), "core.autocrlf");
    if (rc == GIT_ENOTFOUND) {
        return false;
    }
    if (rc < 0) {
        return util::fail(call_failed("failed to read core.autocrlf", rc));
    }
    int flag = 0;
    // "input" is no boolean, and converts; a boolean converts when true.
    return git_config_parse_bool(&flag, value) < 0 || flag != 0;
}

// The global attribute file: core.attributesFile, or git's default under the configuration home.
util::Result<std::filesystem::path> global_attributes(git_repository* repo) {
    // Takes the first that applies: the configured path, then $XDG_CONFIG_HOME/git/attributes,
    // then $HOME/.config/git/attributes. An empty or unset variable is skipped. When nothing
    // applies it returns an empty path, which the caller leaves out.
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);
    git_buf path = GIT_BUF_INIT;
    const int rc = git_config_get_path(&path, config.get(), "core.attributesfile");
    if (rc == 0) {
        // The path is copied before the buffer is disposed of, since `out` must not point into it.
        std::filesystem::path out(path.ptr);
        git_buf_dispose(&path);
        return out;
    }
    if (rc != GIT_ENOTFOUND) {
        return util::fail(call_failed("failed to read core.attributesFile", rc));
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "git" / "attributes";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".config" / "git" / "attributes";
    }
    return std::filesystem::path();
}

}  // namespace

// Checks the cheapest sources first: the configuration, then the attribute files outside the
// index, then each tracked .gitattributes. It returns true as soon as one converts.
util::Result<bool> may_convert_any(git_repository* repo, const IndexFile& index,
                                   const std::filesystem::path& work_dir) {
    auto autocrlf = autocrlf_set(repo);
    // Passes on both an error and a true answer unchanged. Only a false autocrlf goes on to the
    // file scan.
    if (!autocrlf || *autocrlf) {
        return autocrlf;
    }
    std::vector<std::filesystem::path> files;
    // Under the common directory, so every worktree of the repository reads the same
    // info/attributes.
    files.push_back(std::filesystem::path(git_repository_commondir(repo)) / "info" / "attributes");
    auto global = global_attributes(repo);
    if (!global) {
        return util::fail(global.error());
    }
    if (!global->empty()) {
        files.push_back(*global);
    }
    git_buf system = GIT_BUF_INIT;
    // The system search path is a colon-separated list of directories. "/etc:/usr/etc" gives
    // /etc/gitattributes and /usr/etc/gitattributes, and in "a::b" the empty piece between the
    // colons is skipped.
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &system) == 0 && system.ptr != nullptr) {
        std::string_view dirs(system.ptr);
        while (!dirs.empty()) {
            const std::size_t colon = dirs.find(':');
            const std::string_view dir = dirs.substr(0, colon);
            if (!dir.empty()) {
                files.push_back(std::filesystem::path(dir) / "gitattributes");
            }
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        }
    }
    // The buffer is disposed of whether or not the option call filled it.
    git_buf_dispose(&system);
    for (const auto& file : files) {
        // A missing or harmless file lets the loop continue.
        if (scan_file(file) == FileText::Converts) {
            return true;
        }
    }

    git_odb* raw_odb = nullptr;
    // The object database is opened only after the cheaper checks have found nothing.
    if (const int rc = git_repository_odb(&raw_odb, repo); rc < 0) {
        return util::fail(call_failed("failed to open the object database", rc));
    }
    const Odb odb(raw_odb);
    for (const IndexEntry& entry : index.entries()) {
        const std::string_view path = index.path(entry);
        // Matches the root file and any "dir/.gitattributes", but not "x.gitattributes".
        if (path != ".gitattributes" && !path.ends_with("/.gitattributes")) {
            continue;
        }
        // The library reads the working-tree file first and the index's copy when it is missing;
        // either may be what applies, so both are read.
        if (scan_file(work_dir / std::filesystem::path(path)) == FileText::Converts) {
            return true;
        }
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb.get(), &entry.id) < 0) {
            // An index copy that cannot be read is treated as converting.
            return true;
        }
        const std::string_view text(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        const bool converts = names_conversion(text);
        // The object is freed before a possible return, so no path leaves it allocated.
        git_odb_object_free(raw);
        if (converts) {
            return true;
        }
    }
    return false;
}

}  // namespace git
