/*
 * Parses, edits and writes back git's untracked-cache index extension. parse keeps the header
 * bytes verbatim, up to and including the exclude file name, along with the directory flags read
 * from it. It then reads the directory records in preorder, turning each one's subdirectory count
 * into an `end` index just past its subtree. It also reads three EWAH bitmaps, stat data for valid
 * directories and exclude ids for directories with valid exclude data. All names live in one
 * string, m_names, addressed by offset and size. invalidate marks cached directories invalid by
 * path, and serialize rebuilds everything after the header from m_dirs.
 */
#include "git/untracked_cache.hpp"

#include "git/byte_order.hpp"
#include "git/ewah.hpp"
#include "git/varint.hpp"

#include <cstring>

namespace git {
namespace {

// Size of one stat-data record; the header holds two of them, and each valid directory has one.
constexpr std::size_t stat_size = 36;
// git's dir_struct flag: untracked directories are shown as one line, so a change below one
// changes what every directory above it lists.
constexpr std::uint32_t show_other_directories = 0x2;

util::Error invalid(std::string what) { return util::Error("invalid untracked cache: " + std::move(what)); }

// A NUL-terminated string at `p`, advancing past the NUL.
bool read_string(const unsigned char*& p, const unsigned char* end, std::string_view& out) {
    // Searches only within [p, end); if there is no NUL, the string is truncated and p is left
    // unchanged.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (nul == nullptr) {
        return false;
    }
    out = {reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p)};
    p = nul + 1;
    return true;
}

}  // namespace

util::Result<UntrackedCache> UntrackedCache::parse(std::span<const unsigned char> data) {
    UntrackedCache cache;
    const unsigned char* p = data.data();
    const unsigned char* const end = data.data() + data.size();

    const auto ident_size = varint::decode(p, end);
    // The identity, two stat data, the flags, two ids.
    constexpr std::size_t fixed = 2 * stat_size + 4 + 2 * GIT_OID_RAWSZ;
    // The identity size is compared with the remaining bytes before being subtracted, so the
    // subtraction cannot wrap around for a huge decoded value.
    if (!ident_size || *ident_size > static_cast<std::size_t>(end - p) ||
        static_cast<std::size_t>(end - p) - *ident_size < fixed) {
        return util::fail(invalid("header is truncated"));
    }
    // Skips the identity and both stat records to reach the flags, which are the only header field
    // kept apart from the raw bytes.
    p += *ident_size + 2 * stat_size;
    cache.m_dir_flags = load_be32(p);
    p += 4 + 2 * GIT_OID_RAWSZ;
    std::string_view exclude_name;
    if (!read_string(p, end, exclude_name)) {
        return util::fail(invalid("header is truncated"));
    }
    // Everything from the start through the exclude name's NUL; serialize writes it back
    // unchanged.
    cache.m_header.assign(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(p - data.data()));

    const auto dir_count = varint::decode(p, end);
    // Each record needs at least two varint bytes and a NUL, so a count larger than the data
    // itself cannot be genuine and is rejected before any loop.
    if (!dir_count || *dir_count > data.size()) {
        return util::fail(invalid("bad directory count"));
    }
    if (*dir_count == 0) {
        // An empty cache ends with exactly one zero byte, as serialize writes it.
        if (p == end || *p != 0 || p + 1 != end) {
            return util::fail(invalid("an empty cache does not end where it should"));
        }
        return cache;
    }

    std::vector<std::pair<std::size_t, std::uint64_t>> open;  // directory, subdirectories to come
    for (std::uint64_t i = 0; i < *dir_count; ++i) {
        const auto untracked = varint::decode(p, end);
        const auto subdirs = varint::decode(p, end);
        std::string_view dir_name;
        if (!untracked || !subdirs || *untracked > data.size() || *subdirs > data.size() ||
            !read_string(p, end, dir_name)) {
            return util::fail(invalid("a directory is truncated"));
        }
        // Only the first record may arrive with no open directory; once the root's subtree has
        // closed, any further record is one too many.
        if (open.empty() ? i != 0 : open.back().second == 0) {
            return util::fail(invalid("more directories than announced"));
        }
        if (!open.empty()) {
            // This record uses up one of its parent's announced subdirectories.
            --open.back().second;
        }
        Dir dir;
        dir.name_offset = static_cast<std::uint32_t>(cache.m_names.size());
        dir.name_size = static_cast<std::uint32_t>(dir_name.size());
        cache.m_names.append(dir_name);
        dir.first_untracked = static_cast<std::uint32_t>(cache.m_untracked.size());
        dir.untracked_count = static_cast<std::uint32_t>(*untracked);
        for (std::uint64_t u = 0; u < *untracked; ++u) {
            std::string_view entry;
            if (!read_string(p, end, entry)) {
                return util::fail(invalid("an untracked name is truncated"));
            }
            cache.m_untracked.emplace_back(static_cast<std::uint32_t>(cache.m_names.size()),
                                           static_cast<std::uint32_t>(entry.size()));
            cache.m_names.append(entry);
        }
        cache.m_dirs.push_back(dir);
        // Example: a root with subdirectories a and b, each with none of its own. At a, the root's
        // count drops to 1; a opens and closes at once with end 2. At b, the root's count drops to
        // 0; b gets end 3, and then the root closes with end 3.
        open.emplace_back(cache.m_dirs.size() - 1, *subdirs);
        while (!open.empty() && open.back().second == 0) {
            cache.m_dirs[open.back().first].end = static_cast<std::uint32_t>(cache.m_dirs.size());
            open.pop_back();
        }
    }
    if (!open.empty()) {
        return util::fail(invalid("fewer directories than announced"));
    }

    // The order is fixed by the format, and each bitmap is read for exactly as many bits as there
    // are directories.
    ewah::Bitmap bitmaps[3];  // valid, check-only, exclude data valid
    for (auto& bitmap : bitmaps) {
        std::size_t consumed = 0;
        auto read = ewah::read({p, static_cast<std::size_t>(end - p)}, cache.m_dirs.size(), consumed);
        if (!read) {
            return util::fail(util::Error("invalid untracked cache", read.error()));
        }
        bitmap = std::move(*read);
        p += consumed;
    }
    for (std::size_t i = 0; i < cache.m_dirs.size(); ++i) {
        Dir& dir = cache.m_dirs[i];
        dir.valid = bitmaps[0].test(i);
        dir.check_only = bitmaps[1].test(i);
        dir.exclude_valid = bitmaps[2].test(i);
    }
    for (Dir& dir : cache.m_dirs) {
        if (dir.valid) {
            // Stat records exist only for valid directories, in directory order.
            if (static_cast<std::size_t>(end - p) < stat_size) {
                return util::fail(invalid("stat data are truncated"));
            }
            std::memcpy(dir.stat, p, stat_size);
            p += stat_size;
        }
    }
    for (Dir& dir : cache.m_dirs) {
        if (dir.exclude_valid) {
            if (end - p < GIT_OID_RAWSZ) {
                return util::fail(invalid("exclude ids are truncated"));
            }
            std::memcpy(dir.exclude_id.id, p, GIT_OID_RAWSZ);
            p += GIT_OID_RAWSZ;
        }
    }
    // The extension must end in a single zero byte with nothing after it.
    if (p == end || *p != 0 || p + 1 != end) {
        return util::fail(invalid("the data do not end where they should"));
    }
    return cache;
}

void UntrackedCache::invalidate_one(Dir& dir) {
    dir.valid = false;
    // Dropping the count means serialize writes no untracked names for this directory.
    dir.untracked_count = 0;
}

void UntrackedCache::invalidate(std::string_view path) {
    if (m_dirs.empty()) {
        return;
    }
    // The directories from the root down to the one that holds `path`, as far as they are known.
    std::vector<std::size_t> chain{0};
    bool complete = true;
    // Each pass strips one component from the front of path, so find starts again from its new
    // beginning. Example: "a/b/f" visits "a" and then "b", giving a chain of root, a, b.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
        const std::string_view component = path.substr(0, slash);
        const std::size_t parent = chain.back();
        std::size_t found = 0;
        // Siblings are reached by jumping to the previous sibling's end. Index 0 is the root and
        // never a child, so found == 0 means the component was not found.
        for (std::size_t c = parent + 1; c < m_dirs[parent].end; c = m_dirs[c].end) {
            if (name(m_dirs[c]) == component) {
                found = c;
                break;
            }
        }
        // The directory that holds the path is not cached, so only its ancestors in the chain can
        // still be affected.
        if (found == 0) {
            complete = false;
            break;
        }
        chain.push_back(found);
        path.remove_prefix(slash + 1);
    }
    if (complete) {
        invalidate_one(m_dirs[chain.back()]);
        // Removed from the chain so that the loop below touches only ancestors, and never
        // invalidates the holding directory twice.
        chain.pop_back();
    }
    if ((m_dir_flags & show_other_directories) != 0) {
        for (const std::size_t dir : chain) {
            invalidate_one(m_dirs[dir]);
        }
    }
}

void UntrackedCache::serialize(std::string& out) const {
    out.append(m_header);
    // A count of zero is followed by a single zero byte, matching what parse expects of an empty
    // cache.
    varint::encode(m_dirs.size(), out);
    if (m_dirs.empty()) {
        out.push_back('\0');
        return;
    }
    ewah::Bitmap bitmaps[3];
    for (auto& bitmap : bitmaps) {
        bitmap.bits.assign(m_dirs.size(), false);
    }
    for (std::size_t i = 0; i < m_dirs.size(); ++i) {
        const Dir& dir = m_dirs[i];
        // git drops what an invalid directory listed, check-only bit included.
        const std::uint32_t untracked = dir.valid ? dir.untracked_count : 0;
        bitmaps[0].bits[i] = dir.valid;
        bitmaps[1].bits[i] = dir.valid && dir.check_only;
        bitmaps[2].bits[i] = dir.exclude_valid;
        varint::encode(untracked, out);
        std::size_t subdirs = 0;
        // Counts direct subdirectories by hopping from sibling to sibling through end, which
        // inverts what parse built from the counts.
        for (std::size_t c = i + 1; c < dir.end; c = m_dirs[c].end) {
            ++subdirs;
        }
        varint::encode(subdirs, out);
        out.append(name(dir));
        out.push_back('\0');
        for (std::uint32_t u = 0; u < untracked; ++u) {
            const auto [offset, size] = m_untracked[dir.first_untracked + u];
            out.append(m_names, offset, size);
            out.push_back('\0');
        }
    }
    for (auto& bitmap : bitmaps) {
        // git sets these bits one by one, so each bitmap ends at its highest set bit.
        while (!bitmap.bits.empty() && !bitmap.bits.back()) {
            bitmap.bits.pop_back();
        }
        ewah::write(bitmap, out);
    }
    for (const Dir& dir : m_dirs) {
        if (dir.valid) {
            // Stat data are written only for directories still valid, so a directory cleared by
            // invalidate loses its stat record together with its valid bit.
            out.append(reinterpret_cast<const char*>(dir.stat), stat_size);
        }
    }
    for (const Dir& dir : m_dirs) {
        if (dir.exclude_valid) {
            out.append(reinterpret_cast<const char*>(dir.exclude_id.id), GIT_OID_RAWSZ);
        }
    }
    // The closing zero byte that parse requires at the very end.
    out.push_back('\0');
}

}  // namespace git
