#pragma once

#include "git/index/index_stat.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// The index's untracked cache (extension UNTR): for each directory git has read, its untracked
// names and the stat data that prove them current, with the ids of the ignore files they were
// judged by. Kept as read, with what a change of the index makes stale dropped exactly as git
// drops it, and refilled by whoever walks the working tree (replace_directories).
class UntrackedCache {
public:
    // git's dir_struct flags that a cache is built for (DIR_SHOW_OTHER_DIRECTORIES and
    // DIR_HIDE_EMPTY_DIRECTORIES): `git status` sets both unless it lists every untracked file.
    static constexpr std::uint32_t show_other_directories = 0x2;
    static constexpr std::uint32_t hide_empty_directories = 0x4;

    // A file's stat data and the id of its content (null when there is no such file).
    struct FileId {
        IndexStat stat;
        git_oid id{};
    };

    // One directory. `untracked` holds names relative to it, a directory's (a nested repository,
    // or a whole untracked directory when the cache shows them as one) ending in '/'.
    struct Directory {
        std::string name;  // "" for the root
        std::vector<std::string> untracked;
        std::vector<std::uint32_t> subdirs;  // positions in directories(), in byte order of name
        IndexStat stat;                      // while `valid`
        git_oid exclude_id{};                // of its per-directory exclude file; null when none
        bool valid = false;
        bool check_only = false;  // read only to learn whether it holds anything
    };

    // Parses the extension's data, as strictly as git does. Error: "invalid untracked cache ..."
    // naming what is wrong.
    static util::Result<UntrackedCache> parse(std::span<const unsigned char> data);

    // A new cache with no directory yet, as git starts one: for the working tree `ident` names
    // (see ident_for) and dir flags `dir_flags`, with ".gitignore" as the per-directory file.
    static UntrackedCache create(std::string_view ident, std::uint32_t dir_flags);

    // What git records to tell which working tree, on which system, a cache belongs to (it
    // stores it with a NUL after it).
    static std::string ident_for(std::string_view work_tree, std::string_view system);

    // The identity as recorded (only its first string counts, as for git).
    std::string_view ident() const;
    std::uint32_t dir_flags() const { return m_dir_flags; }
    const std::string& exclude_per_dir() const { return m_exclude_per_dir; }
    const FileId& info_exclude() const { return m_info_exclude; }
    const FileId& excludes_file() const { return m_excludes_file; }
    void set_info_exclude(const FileId& file) { m_info_exclude = file; }
    void set_excludes_file(const FileId& file) { m_excludes_file = file; }

    // Every directory, the root first; empty while the cache has none.
    const std::vector<Directory>& directories() const { return m_dirs; }
    // The subdirectory `name` of the directory at `parent`, if the cache has it.
    const Directory* find_subdir(const Directory& parent, std::string_view name) const;
    // Replaces every directory (the root first, each subdirectory list sorted by name).
    void replace_directories(std::vector<Directory> directories) { m_dirs = std::move(directories); }

    // Forgets what is known of the directory that holds `path` (a path added to or removed from
    // the index), and of every directory above it when git shows untracked directories as one
    // line: their untracked lists could all change.
    void invalidate(std::string_view path);

    // Appends the extension's data (without its header) to `out`.
    void serialize(std::string& out) const;

    std::size_t directory_count() const { return m_dirs.size(); }

private:
    void serialize_directory(std::uint32_t position, std::string& out, std::vector<std::uint32_t>& order) const;

    std::string m_ident;  // as recorded, NULs included
    FileId m_info_exclude;
    FileId m_excludes_file;
    std::uint32_t m_dir_flags = 0;
    std::string m_exclude_per_dir;
    std::vector<Directory> m_dirs;
};

}  // namespace git
