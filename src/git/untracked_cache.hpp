#pragma once

#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// The index's untracked cache (extension UNTR): for each directory git has read, its untracked
// names and the stat data that proves them current. We never fill it; we keep it as read and drop
// what a change of the index makes stale, exactly as git does, so the next `git status` rescans a
// few directories instead of the whole tree.
class UntrackedCache {
public:
    // Parses the extension's data. Error: "invalid untracked cache ..." naming what is wrong.
    static util::Result<UntrackedCache> parse(std::span<const unsigned char> data);

    // Forgets what is known of the directory that holds `path` (a path added to or removed from
    // the index), and of every directory above it when git shows untracked directories as one
    // line: their untracked lists could all change.
    void invalidate(std::string_view path);

    // Appends the extension's data (without its header) to `out`.
    void serialize(std::string& out) const;

    std::size_t directory_count() const { return m_dirs.size(); }

private:
    struct Dir {
        std::uint32_t name_offset = 0;
        std::uint32_t name_size = 0;
        std::uint32_t first_untracked = 0;  // into m_untracked
        std::uint32_t untracked_count = 0;
        std::uint32_t end = 0;  // the position after this directory's last descendant
        bool valid = false;
        bool check_only = false;
        bool exclude_valid = false;
        unsigned char stat[36] = {};  // the directory's stat data, while valid
        git_oid exclude_id{};         // of its per-directory exclude file, while exclude_valid
    };

    std::string_view name(const Dir& dir) const { return {m_names.data() + dir.name_offset, dir.name_size}; }
    void invalidate_one(Dir& dir);

    std::string m_header;  // everything before the directory count, kept as read
    std::uint32_t m_dir_flags = 0;
    std::vector<Dir> m_dirs;  // depth first, a directory before its subdirectories
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_untracked;  // name offset and size
    std::string m_names;
};

}  // namespace git
