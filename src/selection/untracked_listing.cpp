#include "selection/untracked_listing.hpp"

#include "git/config_value.hpp"
#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "git/index/sha1.hpp"
#include "git/stat_data.hpp"
#include "selection/ignore_rules.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace selection {
namespace {

using git::UntrackedCache;
using Directory = git::UntrackedCache::Directory;

bool is_missing(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR;
}

// A boolean environment variable as git reads one; nullopt when unset or not a boolean.
std::optional<bool> env_bool(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    int parsed = 0;
    if (git_config_parse_bool(&parsed, value) < 0) {
        return std::nullopt;
    }
    return parsed != 0;
}

// The working tree as git names it: its real path, without a trailing slash.
std::string work_tree_name(const char* work_dir) {
    std::string name;
    if (char* real = ::realpath(work_dir, nullptr); real != nullptr) {
        name = real;
        std::free(real);
    } else {
        name = work_dir;
    }
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

git_oid blob_id(std::string_view content, bool with_line_feed) {
    git::Sha1 sha1;
    sha1.update(fmt::format("blob {}", content.size() + (with_line_feed ? 1 : 0)));
    sha1.update(std::string_view("\0", 1));
    sha1.update(content);
    if (with_line_feed) {
        sha1.update("\n");
    }
    return sha1.finish();
}

const git_oid& empty_blob_id() {
    static const git_oid id = blob_id({}, false);
    return id;
}

// A global exclude file (info/exclude, core.excludesFile) as git reads it: its patterns, and the
// stat data and id it records for the file in an untracked cache: nothing for a file it cannot
// read, the empty blob for an empty one, and otherwise the id of the content with the line feed
// git appends before parsing it.
struct GlobalExclude {
    UntrackedCache::FileId file;
    std::string content;
};

GlobalExclude read_global_exclude(const std::string& path) {
    GlobalExclude out;
    if (path.empty()) {
        return out;
    }
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return out;
    }
    if (st.st_size == 0) {
        out.file.stat = git::index_stat(st);
        out.file.id = empty_blob_id();
        return out;
    }
    auto content = util::read_all(fd.get());
    if (!content) {
        return out;
    }
    out.file.stat = git::index_stat(st);
    out.file.id = blob_id(*content, true);
    out.content = std::move(*content);
    return out;
}

// Where git looks for core.excludesFile when it is not set.
std::string default_excludes_file() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/git/ignore";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        return std::string(home) + "/.config/git/ignore";
    }
    return {};
}

// A name a cache may list in a directory: one component, or one with a '/' after it for a
// directory listed whole. Anything else means the cache is not to be believed.
bool is_plain_name(std::string_view name, bool allow_directory) {
    if (allow_directory && name.ends_with('/')) {
        name.remove_suffix(1);
    }
    return !name.empty() && name != "." && name != ".." && name != ".git" && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Up to the first `limit` bytes of the file at `path`; nullopt when it cannot be opened or read.
std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string content(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, limit - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

bool is_hex_id(std::string_view text) {
    return text.size() >= GIT_OID_HEXSZ &&
           text.substr(0, GIT_OID_HEXSZ).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// git's test for a repository's own directory: a HEAD that is a symbolic ref into refs/ (or a
// link there) or a detached id, and `objects` and `refs` directories it may enter in the common
// directory.
bool is_git_directory(const std::string& dir) {
    const std::string head = dir + "/HEAD";
    struct stat st {};
    if (::lstat(head.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        const ssize_t n = ::readlink(head.c_str(), target, sizeof target - 1);
        if (n < 5 || std::string_view(target, 5) != "refs/") {
            return false;
        }
    } else {
        const auto content = read_head(head, 255);
        if (!content) {
            return false;
        }
        std::string_view text(*content);
        if (text.starts_with("ref:")) {
            text.remove_prefix(4);
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
                text.remove_prefix(1);
            }
            if (!text.starts_with("refs/")) {
                return false;
            }
        } else if (!is_hex_id(text)) {
            return false;
        }
    }
    std::string common = dir;
    if (auto named = read_head(dir + "/commondir", 4096)) {
        while (!named->empty() && (named->back() == '\n' || named->back() == '\r')) {
            named->pop_back();
        }
        if (!named->empty()) {
            common = named->front() == '/' ? *named : dir + "/" + *named;
        }
    }
    const char* objects = std::getenv("GIT_OBJECT_DIRECTORY");
    const std::string objects_dir = objects != nullptr ? std::string(objects) : common + "/objects";
    return ::access(objects_dir.c_str(), X_OK) == 0 && ::access((common + "/refs").c_str(), X_OK) == 0;
}

// Whether git takes the directory at `dir` for a nested repository, which it lists as one line
// and never enters: its `.git` is a repository's directory, or a file naming one ("gitdir: "),
// or a file git cannot open or read. Anything else there (an empty `.git` directory, a file of
// something else) is an ordinary untracked directory to git.
bool is_nested_repository(const std::string& dir) {
    const std::string dot_git = dir + "/.git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        constexpr std::size_t max_size = std::size_t{1} << 20;
        if (st.st_size <= static_cast<off_t>(max_size)) {
            const auto content = read_head(dot_git, static_cast<std::size_t>(st.st_size));
            if (!content || content->size() != static_cast<std::size_t>(st.st_size)) {
                return true;  // git counts one it cannot read as a repository
            }
            std::string_view text(*content);
            if (text.starts_with("gitdir: ")) {
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                    text.remove_suffix(1);
                }
                if (text.size() >= 9) {
                    const std::string named(text.substr(8));
                    if (is_git_directory(named.front() == '/' ? named : dir + "/" + named)) {
                        return true;
                    }
                }
            }
        }
    }
    return is_git_directory(dot_git);
}

// The stat data of a directory match what the cache recorded. Unlike a file's, a directory's
// nanoseconds count: an entry added or removed within the same second changes nothing else.
bool directory_unchanged(const git::IndexStat& recorded, const struct stat& st, const git::StatOptions& options) {
    const git::IndexStat now = git::index_stat(st);
    if (recorded.mtime_seconds != now.mtime_seconds || recorded.mtime_nanoseconds != now.mtime_nanoseconds ||
        recorded.size != now.size) {
        return false;
    }
    if (options.trust_ctime && !options.check_stat_minimal &&
        (recorded.ctime_seconds != now.ctime_seconds || recorded.ctime_nanoseconds != now.ctime_nanoseconds)) {
        return false;
    }
    return options.check_stat_minimal ||
           (recorded.ino == now.ino && recorded.uid == now.uid && recorded.gid == now.gid);
}

// Recorded in the second the index was written or later: the directory may have changed again
// within the same tick of the clock after it was read.
bool is_racy(const git::IndexStat& recorded, const timespec& index_mtime) {
    return index_mtime.tv_sec != 0 && static_cast<std::uint32_t>(index_mtime.tv_sec) <= recorded.mtime_seconds;
}

// Walks the working tree, taking from a trusted cache what is still current and recording what
// it reads into a new one.
class Walker {
public:
    // `cache` is the cache to take current directories from (null for none); with `record`,
    // what is listed is recorded for a new one.
    Walker(git_repository* repo, const git::IndexFile& index, std::string root, const UntrackedCache* cache,
           bool record, const git::StatOptions& options, IgnoreStack& ignores, UntrackedListing& out)
        : m_repo(repo),
          m_index(index),
          m_root(std::move(root)),
          m_cache(cache),
          m_record(record),
          m_options(options),
          m_ignores(ignores),
          m_out(out) {}

    // Walks from the root; `ignores_changed` when a global exclude file changed.
    util::Result<void> run(bool ignores_changed) {
        const Directory* root =
            m_cache != nullptr && !m_cache->directories().empty() ? &m_cache->directories()[0] : nullptr;
        auto visited = visit("", root, ignores_changed);
        if (!visited) {
            return util::fail(visited.error());
        }
        return {};
    }

    std::vector<Directory> take_directories() { return std::move(m_dirs); }

private:
    bool recording() const { return m_record; }

    bool is_tracked(std::string_view path) const {
        const std::size_t at = m_index.lower_bound(path);  // any stage
        return at < m_index.size() && m_index.path(at) == path;
    }
    bool has_tracked_below(const std::string& dir) const {
        const std::string prefix = dir + "/";
        const std::size_t at = m_index.lower_bound(prefix);
        return at < m_index.size() && m_index.path(at).starts_with(prefix);
    }
    bool is_gitlink(const std::string& path) const {
        const auto at = m_index.find(path, 0);
        return at.has_value() && git::is_gitlink(m_index[*at].mode);
    }
    static std::string join(const std::string& dir, std::string_view name) {
        return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    }

    // The per-directory exclude file of `dir` as git reads it: never through a symbolic link, and
    // when there is none to open, the index's blob of a skip-worktree entry (a sparse checkout
    // leaves the file out of the working tree, yet its rules hold).
    struct ExcludeFile {
        // What git records for it in the untracked cache: the index's id for a tracked file
        // whose content is the index's, else the id of the content with the line feed git
        // appends; null when there is nothing to read.
        git_oid id{};
        std::string content;
    };

    util::Result<ExcludeFile> read_exclude(const std::string& dir) const {
        const std::string path = join(dir, ".gitignore");
        const auto entry = m_index.find(path, 0);
        ExcludeFile out;
        const util::UniqueFd fd(::open((m_root + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            if (entry && m_index[*entry].is_skip_worktree()) {
                auto blob = git::blob_bytes(m_repo, m_index[*entry].id);
                if (!blob) {
                    return out;  // git reads no rules from a blob it cannot read, and records none
                }
                out.id = m_index[*entry].id;
                out.content = std::move(*blob);
            }
            return out;
        }
        if (st.st_size == 0) {
            out.id = empty_blob_id();
            return out;
        }
        auto content = util::read_all(fd.get());
        if (!content) {
            return out;
        }
        out.id = blob_id(*content, true);
        if (entry) {
            const git::IndexEntry& e = m_index[*entry];
            if ((e.flags & git::IndexEntry::assume_valid) != 0 || e.is_skip_worktree()) {
                out.id = e.id;
            } else if (const git_oid plain = blob_id(*content, false); git_oid_equal(&plain, &e.id) != 0) {
                out.id = e.id;
            }
        }
        out.content = std::move(*content);
        return out;
    }

    // The rules of one directory for as long as its listing goes on.
    class Entered {
    public:
        Entered(IgnoreStack& stack, const std::string& rel, std::string_view content) : m_stack(stack) {
            m_stack.push(rel.empty() ? std::string() : rel + "/", content);
        }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        ~Entered() { m_stack.pop(); }

    private:
        IgnoreStack& m_stack;
    };

    // Lists directory `rel` ("" for the root), `cached` being what the cache knows of it. Returns
    // the position of its new cache record (when recording), or nullopt when it is not there.
    util::Result<std::optional<std::uint32_t>> visit(const std::string& rel, const Directory* cached,
                                                     bool ignores_changed) {
        if (!recording()) {
            auto exclude = read_exclude(rel);
            if (!exclude) {
                return util::fail(exclude.error());
            }
            const Entered entered(m_ignores, rel, exclude->content);
            if (auto read = read_directory(rel, nullptr, false, std::nullopt); !read) {
                return util::fail(read.error());
            }
            return std::optional<std::uint32_t>{};
        }
        const std::string full = m_root + rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) {
            if (is_missing(errno)) {
                return std::optional<std::uint32_t>{};  // gone since its parent was read
            }
            return util::fail(util::system_error(fmt::format("failed to stat {}", full), errno));
        }
        if (!S_ISDIR(st.st_mode)) {
            return std::optional<std::uint32_t>{};  // replaced by a link or a file meanwhile
        }

        const auto position = static_cast<std::uint32_t>(m_dirs.size());
        m_dirs.emplace_back();
        m_dirs[position].name = rel.substr(rel.rfind('/') + 1);
        m_dirs[position].stat = git::index_stat(st);
        m_dirs[position].valid = true;

        bool current = cached != nullptr && cached->valid && !cached->check_only && !ignores_changed &&
                       directory_unchanged(cached->stat, st, m_options) && !is_racy(cached->stat, m_index.mtime());
        // git does not look for an exclude file in an unchanged directory that had none: adding
        // one would have changed the directory.
        ExcludeFile exclude;
        if (!current || !git_oid_is_zero(&cached->exclude_id)) {
            auto read = read_exclude(rel);
            if (!read) {
                return util::fail(read.error());
            }
            exclude = std::move(*read);
        }
        m_dirs[position].exclude_id = exclude.id;
        if (cached != nullptr && git_oid_equal(&exclude.id, &cached->exclude_id) == 0) {
            ignores_changed = true;  // for this directory and everything below it
            current = false;
        }
        const Entered entered(m_ignores, rel, exclude.content);
        if (current) {
            auto taken = take_cached(rel, *cached, position);
            if (!taken) {
                return util::fail(taken.error());
            }
            if (*taken) {
                ++m_out.directories_cached;
                return std::optional<std::uint32_t>{position};
            }
        }
        if (auto read = read_directory(rel, cached, ignores_changed, position); !read) {
            return util::fail(read.error());
        }
        return std::optional<std::uint32_t>{position};
    }

    // Lists `rel` from its cache record; false, having changed nothing, when the record does not
    // fit what is on disk, so that the directory is read instead.
    util::Result<bool> take_cached(const std::string& rel, const Directory& cached, std::uint32_t position) {
        std::vector<UntrackedFile> files;
        for (const std::string& name : cached.untracked) {
            if (!is_plain_name(name, true)) {
                return false;
            }
            if (name.ends_with('/')) {
                continue;  // a nested repository: listed by git as one line, never by us
            }
            std::string path = join(rel, name);
            struct stat st {};
            if (::lstat((m_root + path).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
                is_tracked(path)) {
                return false;
            }
            files.push_back(
                UntrackedFile{std::move(path), S_ISLNK(st.st_mode) ? GIT_FILEMODE_LINK : GIT_FILEMODE_BLOB});
        }
        for (const std::uint32_t sub : cached.subdirs) {
            if (!is_plain_name(m_cache->directories()[sub].name, false)) {
                return false;
            }
        }
        m_dirs[position].untracked = cached.untracked;
        for (auto& file : files) {
            m_out.files.push_back(std::move(file));
        }
        for (const std::uint32_t sub : cached.subdirs) {
            const Directory& child = m_cache->directories()[sub];
            auto visited = visit(join(rel, child.name), &child, false);
            if (!visited) {
                return util::fail(visited.error());
            }
            if (*visited) {
                m_dirs[position].subdirs.push_back(**visited);
            }
        }
        sort_subdirs(position);
        return true;
    }

    void sort_subdirs(std::uint32_t position) {
        auto& subdirs = m_dirs[position].subdirs;
        std::sort(subdirs.begin(), subdirs.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return m_dirs[a].name < m_dirs[b].name; });
    }

    // Reads directory `rel` from the file system; `position` is its record when recording.
    util::Result<void> read_directory(const std::string& rel, const Directory* cached, bool ignores_changed,
                                      std::optional<std::uint32_t> position) {
        const std::string dir_path = m_root + rel;
        util::UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (is_missing(errno) || errno == ELOOP) {
                return {};  // gone, or replaced by a link, since its parent was read
            }
            return util::fail(util::system_error(fmt::format("failed to open {}", dir_path), errno));
        }
        DIR* stream = ::fdopendir(fd.get());
        if (stream == nullptr) {
            return util::fail(util::system_error(fmt::format("failed to read {}", dir_path), errno));
        }
        const int dir_fd = fd.release();  // now owned by the stream
        std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
        ++m_out.directories_read;
        for (;;) {
            errno = 0;
            const dirent* item = ::readdir(stream);
            if (item == nullptr) {
                if (errno != 0) {
                    return util::fail(util::system_error(fmt::format("failed to read {}", dir_path), errno));
                }
                break;
            }
            const std::string_view name(item->d_name);
            if (name == "." || name == ".." || name == ".git") {
                continue;
            }
            unsigned char type = item->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;  // vanished meanwhile
                }
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
            }
            std::string path = join(rel, name);
            if (type == DT_DIR) {
                if (is_tracked(path) && is_gitlink(path)) {
                    continue;  // a submodule (a directory where a tracked file was is walked)
                }
                // Everything below an ignored directory is ignored, tracked files or not: there
                // is nothing to list in it, and a record of one would have git list what the
                // directory's own rules ignore.
                if (m_ignores.ignored(path, true)) {
                    continue;
                }
                if (!has_tracked_below(path)) {
                    if (is_nested_repository(m_root + path)) {
                        // A nested repository, never entered; git lists it as one line.
                        if (position) {
                            m_dirs[*position].untracked.push_back(std::string(name) + "/");
                        }
                        continue;
                    }
                }
                const Directory* child =
                    cached != nullptr && m_cache != nullptr ? m_cache->find_subdir(*cached, name) : nullptr;
                auto visited = visit(path, child, ignores_changed);
                if (!visited) {
                    return util::fail(visited.error());
                }
                if (position && *visited) {
                    m_dirs[*position].subdirs.push_back(**visited);
                }
                continue;
            }
            if (type != DT_REG && type != DT_LNK) {
                continue;
            }
            if (is_tracked(path)) {
                continue;
            }
            if (m_ignores.ignored(path, false)) {
                continue;
            }
            if (position) {
                m_dirs[*position].untracked.emplace_back(name);
            }
            m_out.files.push_back(
                UntrackedFile{std::move(path), type == DT_LNK ? GIT_FILEMODE_LINK : GIT_FILEMODE_BLOB});
        }
        if (position) {
            sort_subdirs(*position);
        }
        return {};
    }

    git_repository* m_repo;
    const git::IndexFile& m_index;
    const std::string m_root;       // with a trailing '/'
    const UntrackedCache* m_cache;  // the trusted cache, or null when none is used
    const bool m_record;
    const git::StatOptions& m_options;
    IgnoreStack& m_ignores;  // the rules of the directories entered so far, and the global ones
    UntrackedListing& m_out;
    std::vector<Directory> m_dirs;  // the new records, the root first
};

}  // namespace

util::Result<UntrackedCacheSettings> read_untracked_cache_settings(git_repository* repo) {
    auto snapshot = git::config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const git::Config config = std::move(*snapshot);
    UntrackedCacheSettings settings;
    int many_files = 0;
    if (git_config_get_bool(&many_files, config.get(), "feature.manyFiles") == 0 && many_files != 0) {
        settings.use = UntrackedCacheSettings::Use::Write;
    }
    if (auto value = git::config_string(config.get(), "core.untrackedCache")) {
        // "keep", or anything else that is not a boolean, leaves it as it was.
        int enabled = 0;
        if (git_config_parse_bool(&enabled, value->c_str()) == 0) {
            settings.use = enabled != 0 ? UntrackedCacheSettings::Use::Write : UntrackedCacheSettings::Use::Remove;
        }
    }
    settings.write_changes =
        env_bool("GIT_FORCE_UNTRACKED_CACHE").value_or(settings.use == UntrackedCacheSettings::Use::Write);
    settings.disabled = env_bool("GIT_DISABLE_UNTRACKED_CACHE").value_or(false);
    const auto shown = git::config_string(config.get(), "status.showUntrackedFiles");
    settings.new_flags =
        shown && *shown == "all" ? 0 : UntrackedCache::show_other_directories | UntrackedCache::hide_empty_directories;
    int ignore_case = 0;
    settings.ignore_case = git_config_get_bool(&ignore_case, config.get(), "core.ignorecase") == 0 && ignore_case != 0;
    settings.info_exclude = std::string(git_repository_commondir(repo)) + "info/exclude";
    git_buf excludes_file{};
    if (git_config_get_path(&excludes_file, config.get(), "core.excludesFile") == 0) {
        settings.excludes_file.assign(excludes_file.ptr, excludes_file.size);
        git_buf_dispose(&excludes_file);
    } else {
        settings.excludes_file = default_excludes_file();
    }
    if (const char* work_dir = git_repository_workdir(repo); work_dir != nullptr) {
        struct utsname system {};
        if (::uname(&system) == 0) {
            settings.ident = UntrackedCache::ident_for(work_tree_name(work_dir), system.sysname);
        }
    }
    return settings;
}

bool adjust_untracked_cache(git::IndexFile& index, const UntrackedCacheSettings& settings) {
    const UntrackedCache* cache = index.untracked_cache();
    switch (settings.use) {
        case UntrackedCacheSettings::Use::Keep:
            return false;
        case UntrackedCacheSettings::Use::Remove:
            if (cache == nullptr) {
                return false;
            }
            index.set_untracked_cache(std::nullopt);
            return true;
        case UntrackedCacheSettings::Use::Write:
            if (settings.ident.empty() || (cache != nullptr && cache->ident() == settings.ident)) {
                return false;
            }
            index.set_untracked_cache(UntrackedCache::create(settings.ident, settings.new_flags));
            return true;
    }
    return false;
}

util::Result<UntrackedListing> list_untracked(git_repository* repo, git::IndexFile& index,
                                              const std::filesystem::path& work_dir) {
    // Our own walk: the library's status would also compare every tracked file, and asking it
    // to diff against an empty index instead costs a delta and an ignore check per file.
    // Here only paths the index does not know are checked against the ignore rules. The index
    // is sorted by path bytes already, which is the order the searches below need.
    auto settings = read_untracked_cache_settings(repo);
    if (!settings) {
        return util::fail(settings.error());
    }
    auto options = git::read_stat_options(repo);
    if (!options) {
        return util::fail(options.error());
    }
    std::string root = work_dir.string();
    if (root.empty() || root.back() != '/') {
        root.push_back('/');
    }

    UntrackedListing out;
    // Whether git would use the cache for a listing of every untracked file, as it decides.
    UntrackedCache* cache = index.untracked_cache();
    if (cache != nullptr && (settings->disabled || settings->ident.empty() ||
                             cache->exclude_per_dir() != ".gitignore" || cache->ident() != settings->ident)) {
        cache = nullptr;
    }
    // Built for a listing the configuration no longer asks for, a cache is started afresh, as git
    // does; one built for what the configuration shows is left for that.
    const bool start_afresh = cache != nullptr && cache->dir_flags() != 0 && cache->dir_flags() != settings->new_flags;
    if (cache != nullptr && cache->dir_flags() != 0 && !start_afresh) {
        cache = nullptr;
    }
    const bool record = cache != nullptr;
    const UntrackedCache* trusted = start_afresh ? nullptr : cache;

    // The global exclude files, read for their rules; when either changed, no directory is current.
    GlobalExclude info_exclude = read_global_exclude(settings->info_exclude);
    GlobalExclude excludes_file = read_global_exclude(settings->excludes_file);
    IgnoreStack ignores(settings->ignore_case);
    ignores.add_global(excludes_file.content);
    ignores.add_global(info_exclude.content);
    bool ignores_changed = false;
    if (record) {
        const UntrackedCache::FileId no_file;
        const auto& recorded_info = trusted != nullptr ? trusted->info_exclude() : no_file;
        const auto& recorded_excludes = trusted != nullptr ? trusted->excludes_file() : no_file;
        ignores_changed = git_oid_equal(&info_exclude.file.id, &recorded_info.id) == 0 ||
                          git_oid_equal(&excludes_file.file.id, &recorded_excludes.id) == 0;
        // git keeps the stat data recorded with an id that still holds.
        if (git_oid_equal(&info_exclude.file.id, &recorded_info.id) != 0) {
            info_exclude.file = recorded_info;
        }
        if (git_oid_equal(&excludes_file.file.id, &recorded_excludes.id) != 0) {
            excludes_file.file = recorded_excludes;
        }
    }

    Walker walker(repo, index, root, trusted, record, *options, ignores, out);
    if (auto walked = walker.run(ignores_changed); !walked) {
        return util::fail(walked.error());
    }
    if (record) {
        if (start_afresh) {
            index.set_untracked_cache(UntrackedCache::create(settings->ident, 0));
            cache = index.untracked_cache();
            out.write_back = true;
        } else if (cache->directories().empty()) {
            out.write_back = true;  // a cache git started and nobody filled yet
        }
        cache->set_info_exclude(info_exclude.file);
        cache->set_excludes_file(excludes_file.file);
        cache->replace_directories(walker.take_directories());
        if (settings->write_changes && out.directories_read != 0) {
            out.write_back = true;
        }
    }
    return out;
}

}  // namespace selection
