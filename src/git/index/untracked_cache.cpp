/*
 * Reads and writes the index's untracked-cache extension. parse walks the layout in order: a
 * varint-sized identity, two stat blocks, the flags, two ids and the per-directory file name, then
 * a directory count and the directories in preorder, then three EWAH bitmaps, stat data for valid
 * directories and ids for flagged ones. serialize emits the same layout, recording the order it
 * writes directories in so the bitmaps and trailing sections line up with it. invalidate walks a
 * slash-separated path through find_subdir and clears the directories it reaches.
 */
#include "git/index/untracked_cache.hpp"

#include "git/index/byte_order.hpp"
#include "git/index/ewah.hpp"
#include "git/index/varint.hpp"

#include <algorithm>
#include <cstring>

namespace git {
namespace {

// Nine big-endian 32-bit fields, as load_stat and store_stat handle them: 9 × 4 = 36.
constexpr std::size_t stat_size = 36;
// The two stat data, the flags and the two ids that follow the identity.
constexpr std::size_t fixed_header_size = 2 * stat_size + 4 + 2 * GIT_OID_RAWSZ;

util::Error invalid(std::string what) {
    return util::Error("invalid untracked cache: " + std::move(what));
}

// A NUL-terminated string at `p` that ends before `end`, advancing past the NUL.
bool read_string(const unsigned char*& p, const unsigned char* end, std::string_view& out) {
    // With p past end, end - p would be negative and wrap to a huge size for memchr, so it is
    // refused first.
    if (p >= end) {
        return false;
    }
    // Only bytes before end are searched, so the guard NUL that parse leaves outside end never
    // closes a string; each string needs its own NUL.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (nul == nullptr) {
        return false;
    }
    out = {reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p)};
    p = nul + 1;
    return true;
}

// The caller must have checked that 36 bytes remain; the field order must stay the same as in
// store_stat.
IndexStat load_stat(const unsigned char* p) {
    IndexStat stat;
    std::uint32_t* fields[] = {&stat.ctime_seconds, &stat.ctime_nanoseconds,
                               &stat.mtime_seconds, &stat.mtime_nanoseconds,
                               &stat.dev,           &stat.ino,
                               &stat.uid,           &stat.gid,
                               &stat.size};
    for (std::uint32_t* field : fields) {
        *field = load_be32(p);
        p += 4;
    }
    return stat;
}

void store_stat(const IndexStat& stat, std::string& out) {
    for (const std::uint32_t field : {stat.ctime_seconds, stat.ctime_nanoseconds, stat.mtime_seconds,
                                      stat.mtime_nanoseconds, stat.dev, stat.ino, stat.uid, stat.gid, stat.size}) {
        char bytes[4];
        store_be32(bytes, field);
        out.append(bytes, sizeof bytes);
    }
}

void store_id(const git_oid& id, std::string& out) {
    out.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}

}  // namespace

util::Result<UntrackedCache> UntrackedCache::parse(std::span<const unsigned char> data) {
    // git keeps a NUL at the very end as a guard for the strings, and reads up to it only.
    if (data.size() <= 1 || data.back() != 0) {
        return util::fail(invalid("the data do not end with a NUL"));
    }
    UntrackedCache cache;
    const unsigned char* p = data.data();
    // end stops before the guard NUL, so every read below stays short of it; for 10 bytes of data,
    // end is data + 9.
    const unsigned char* const end = data.data() + data.size() - 1;

    const auto ident_size = varint::decode(p, end);
    // The identity length is compared with what remains before it is subtracted, so the
    // subtraction cannot wrap; after both tests the identity and the 116-byte fixed part (72 + 4 +
    // 40) fit.
    if (!ident_size || *ident_size > static_cast<std::size_t>(end - p) ||
        static_cast<std::size_t>(end - p) - *ident_size < fixed_header_size) {
        return util::fail(invalid("header is truncated"));
    }
    // Kept with any NULs it holds, so serialize writes it back byte for byte.
    cache.m_ident.assign(reinterpret_cast<const char*>(p), *ident_size);
    p += *ident_size;
    // The two stat blocks, the flags, then the two ids in the same order as the stats.
    cache.m_info_exclude.stat = load_stat(p);
    cache.m_excludes_file.stat = load_stat(p + stat_size);
    cache.m_dir_flags = load_be32(p + 2 * stat_size);
    p += 2 * stat_size + 4;
    std::memcpy(cache.m_info_exclude.id.id, p, GIT_OID_RAWSZ);
    std::memcpy(cache.m_excludes_file.id.id, p + GIT_OID_RAWSZ, GIT_OID_RAWSZ);
    p += 2 * GIT_OID_RAWSZ;
    std::string_view exclude_per_dir;
    if (!read_string(p, end, exclude_per_dir)) {
        return util::fail(invalid("header is truncated"));
    }
    cache.m_exclude_per_dir.assign(exclude_per_dir);
    // Data that stop right after the per-directory file name are accepted, as well as an explicit
    // count of zero.
    if (p == end) {
        return cache;  // no directory yet
    }

    const auto dir_count = varint::decode(p, end);
    if (!dir_count || *dir_count > data.size()) {
        return util::fail(invalid("bad directory count"));
    }
    if (*dir_count == 0) {
        if (p != end) {
            return util::fail(invalid("an empty cache does not end where it should"));
        }
        return cache;
    }

    // A stack of directories whose subdirectories are still being read, each with how many remain;
    // directories come in preorder, so each new one is a child of the top entry.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> open;  // directory, subdirectories to come
    for (std::uint64_t i = 0; i < *dir_count; ++i) {
        const auto untracked = varint::decode(p, end);
        const auto subdirs = varint::decode(p, end);
        std::string_view dir_name;
        if (!untracked || !subdirs || *untracked > data.size() || *subdirs > data.size() ||
            !read_string(p, end, dir_name)) {
            return util::fail(invalid("a directory is truncated"));
        }
        // Once the stack has emptied, the root's subtree is complete, so any directory after the
        // first is one too many.
        if (open.empty() ? i != 0 : open.back().second == 0) {
            return util::fail(invalid("more directories than announced"));
        }
        // Preorder index, which is also the index in m_dirs and in each bitmap.
        const auto position = static_cast<std::uint32_t>(cache.m_dirs.size());
        if (!open.empty()) {
            --open.back().second;
            cache.m_dirs[open.back().first].subdirs.push_back(position);
        }
        Directory dir;
        dir.name.assign(dir_name);
        dir.untracked.reserve(static_cast<std::size_t>(*untracked));
        for (std::uint64_t u = 0; u < *untracked; ++u) {
            std::string_view entry;
            if (!read_string(p, end, entry)) {
                return util::fail(invalid("an untracked name is truncated"));
            }
            dir.untracked.emplace_back(entry);
        }
        cache.m_dirs.push_back(std::move(dir));
        open.emplace_back(position, *subdirs);
        // A directory with no subdirectories is popped at once, and so is each parent whose last
        // child it was. Example: a root announcing 1 subdirectory, then "a" announcing 0: push
        // root(1); at "a", root drops to 0, push a(0), pop a, pop root, and the stack is empty.
        while (!open.empty() && open.back().second == 0) {
            open.pop_back();
        }
    }
    if (!open.empty()) {
        return util::fail(invalid("fewer directories than announced"));
    }

    ewah::Bitmap bitmaps[3];  // valid, check-only, exclude id recorded
    for (auto& bitmap : bitmaps) {
        std::size_t consumed = 0;
        // Each bitmap is read from the bytes still left, sized to the directory count; consumed
        // says how far to move on.
        auto read = ewah::read({p, static_cast<std::size_t>(end - p)}, cache.m_dirs.size(), consumed);
        if (!read) {
            return util::fail(util::Error("invalid untracked cache", read.error()));
        }
        bitmap = std::move(*read);
        p += consumed;
    }
    for (std::size_t i = 0; i < cache.m_dirs.size(); ++i) {
        Directory& dir = cache.m_dirs[i];
        dir.valid = bitmaps[0].test(i);
        dir.check_only = bitmaps[1].test(i);
    }
    // Stat blocks follow only for valid directories, in preorder, so there is one block per set
    // bit of the first bitmap.
    for (Directory& dir : cache.m_dirs) {
        if (dir.valid) {
            if (static_cast<std::size_t>(end - p) < stat_size) {
                return util::fail(invalid("stat data are truncated"));
            }
            dir.stat = load_stat(p);
            p += stat_size;
        }
    }
    // The third bitmap says which directories have an id recorded; it is used only here and not
    // stored.
    for (std::size_t i = 0; i < cache.m_dirs.size(); ++i) {
        if (bitmaps[2].test(i)) {
            if (end - p < GIT_OID_RAWSZ) {
                return util::fail(invalid("exclude ids are truncated"));
            }
            std::memcpy(cache.m_dirs[i].exclude_id.id, p, GIT_OID_RAWSZ);
            p += GIT_OID_RAWSZ;
        }
    }
    if (p != end) {
        return util::fail(invalid("the data do not end where they should"));
    }
    return cache;
}

UntrackedCache UntrackedCache::create(std::string_view ident, std::uint32_t dir_flags) {
    UntrackedCache cache;
    cache.m_ident.assign(ident);
    // ident() strips this NUL again.
    cache.m_ident.push_back('\0');
    cache.m_dir_flags = dir_flags;
    cache.m_exclude_per_dir = ".gitignore";
    return cache;
}

std::string UntrackedCache::ident_for(std::string_view work_tree, std::string_view system) {
    std::string ident = "Location ";
    ident.append(work_tree).append(", system ").append(system);
    return ident;
}

std::string_view UntrackedCache::ident() const {
    const std::string_view all(m_ident);
    // Everything from the first NUL on is dropped; with no NUL, find gives npos and substr keeps
    // the whole string.
    return all.substr(0, all.find('\0'));
}

const UntrackedCache::Directory* UntrackedCache::find_subdir(const Directory& parent, std::string_view name) const {
    // Binary search by name, which relies on subdirs being sorted.
    const auto it = std::lower_bound(parent.subdirs.begin(), parent.subdirs.end(), name,
                                     [&](std::uint32_t d, std::string_view n) { return m_dirs[d].name < n; });
    if (it != parent.subdirs.end() && m_dirs[*it].name == name) {
        return &m_dirs[*it];
    }
    // Not where byte order puts it: a cache written out of order is searched through.
    for (const std::uint32_t d : parent.subdirs) {
        if (m_dirs[d].name == name) {
            return &m_dirs[d];
        }
    }
    return nullptr;
}

void UntrackedCache::invalidate(std::string_view path) {
    // With no root there is nothing to forget.
    if (m_dirs.empty()) {
        return;
    }
    const auto forget = [](Directory& dir) {
        dir.valid = false;
        dir.untracked.clear();
    };
    // The directories from the root down to the one that holds `path`, as far as they are known.
    std::vector<Directory*> chain{&m_dirs[0]};
    bool complete = true;
    // Each step looks up the component before the next slash; the last component, the file name,
    // is never looked up. Example: "a/b/c.txt" walks root, a, b and then forgets b.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
        const Directory* found = find_subdir(*chain.back(), path.substr(0, slash));
        if (found == nullptr) {
            // The directory holding path is not in the cache, so only the ancestors found so far
            // are dealt with below.
            complete = false;
            break;
        }
        // find_subdir gives a const pointer into m_dirs; its index is recovered to reach the
        // directory mutably.
        chain.push_back(&m_dirs[static_cast<std::size_t>(found - m_dirs.data())]);
        path.remove_prefix(slash + 1);
    }
    // The holder is forgotten and taken off chain, leaving only its ancestors for the step below.
    if (complete) {
        forget(*chain.back());
        chain.pop_back();
    }
    // When untracked directories are shown as one entry, a file coming or going can change what
    // each ancestor lists.
    if ((m_dir_flags & show_other_directories) != 0) {
        for (Directory* dir : chain) {
            forget(*dir);
        }
    }
}

// Writes the directory's counts, name and untracked names, then each subdirectory in turn, and
// appends every position to order so later sections follow the write order.
void UntrackedCache::serialize_directory(std::uint32_t position, std::string& out,
                                         std::vector<std::uint32_t>& order) const {
    const Directory& dir = m_dirs[position];
    order.push_back(position);
    // git drops what an invalid directory listed.
    varint::encode(dir.valid ? dir.untracked.size() : 0, out);
    varint::encode(dir.subdirs.size(), out);
    out.append(dir.name);
    out.push_back('\0');
    if (dir.valid) {
        for (const std::string& name : dir.untracked) {
            out.append(name);
            out.push_back('\0');
        }
    }
    for (const std::uint32_t sub : dir.subdirs) {
        serialize_directory(sub, out, order);
    }
}

void UntrackedCache::serialize(std::string& out) const {
    // The varint length counts the identity's NULs as well.
    varint::encode(m_ident.size(), out);
    out.append(m_ident);
    store_stat(m_info_exclude.stat, out);
    store_stat(m_excludes_file.stat, out);
    char flags[4];
    store_be32(flags, m_dir_flags);
    out.append(flags, sizeof flags);
    store_id(m_info_exclude.id, out);
    store_id(m_excludes_file.id, out);
    out.append(m_exclude_per_dir);
    out.push_back('\0');
    if (m_dirs.empty()) {
        varint::encode(0, out);  // which is the closing NUL as well
        return;
    }
    // Directories go to a separate buffer first: their count comes before them and is only known
    // once the walk has filled order.
    std::string dirs;
    std::vector<std::uint32_t> order;  // positions in the order written
    order.reserve(m_dirs.size());
    serialize_directory(0, dirs, order);
    varint::encode(order.size(), out);
    out.append(dirs);

    ewah::Bitmap bitmaps[3];
    for (auto& bitmap : bitmaps) {
        bitmap.bits.assign(order.size(), false);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Directory& dir = m_dirs[order[i]];
        bitmaps[0].bits[i] = dir.valid;
        // check-only is kept only for valid directories.
        bitmaps[1].bits[i] = dir.valid && dir.check_only;
        // A non-null id sets the bit whether or not the directory is valid.
        bitmaps[2].bits[i] = !git_oid_is_zero(&dir.exclude_id);
    }
    for (auto& bitmap : bitmaps) {
        // git sets these bits one by one, so each bitmap ends at its highest set bit.
        while (!bitmap.bits.empty() && !bitmap.bits.back()) {
            bitmap.bits.pop_back();
        }
        ewah::write(bitmap, out);
    }
    // Stat blocks and ids go in write order, which is the preorder index parse reads them back by.
    for (const std::uint32_t position : order) {
        if (m_dirs[position].valid) {
            store_stat(m_dirs[position].stat, out);
        }
    }
    for (const std::uint32_t position : order) {
        if (!git_oid_is_zero(&m_dirs[position].exclude_id)) {
            store_id(m_dirs[position].exclude_id, out);
        }
    }
    // The guard NUL that parse requires at the very end.
    out.push_back('\0');
}

}  // namespace git
