/*
 * Reads a git index file into an IndexFile. The file is memory-mapped, and IndexParser checks the
 * header, decodes each entry's stat data, object id, flags and path into one shared path string,
 * and then walks the extensions that follow the entries. When the file ends with a valid EOIE
 * extension and carries an IEOT offset table of more than one block, the blocks are decoded on
 * several threads into separate path strings that are joined afterwards; otherwise the entries are
 * read in one pass. A split index is completed by parsing its shared index with a second parser
 * and merging the two entry lists, and only after that are paths and their order checked.
 * IndexFile::read also records the file's size, inode, device, mtime and trailing checksum, which
 * is_unchanged_on_disk compares later to tell whether the file was rewritten.
 */
#include "git/index/index_file.hpp"

#include "git/index/byte_order.hpp"
#include "git/index/ewah.hpp"
#include "git/index/sha1.hpp"
#include "git/index/varint.hpp"
#include "sys/files.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace git {
namespace {

// The header is the signature "DIRC", a 32-bit big-endian version and a 32-bit big-endian entry
// count.
constexpr std::size_t header_size = 12;
// The length of a raw object id, which is also the length of the trailing checksum and of the ids
// inside the EOIE and link extensions.
constexpr std::size_t hash_size = GIT_OID_RAWSZ;
// The fixed part of an entry: stat data, mode, id and flags (ten 32-bit fields, the id, 16 bits).
constexpr std::size_t entry_fixed = 40 + hash_size + 2;
// No path git can check out is longer; the bound keeps a hostile version 4 file, whose paths
// grow from their predecessors, from asking for gigabytes.
constexpr std::size_t max_path = 65535;
// The most threads an offset table is parsed on: enough to hide the work, few enough to leave the
// machine to the commands we run.
constexpr unsigned max_threads = 8;

// The file mapped read-only; unmapped by its owner.
class Mapping {
public:
    Mapping() = default;
    Mapping(void* data, std::size_t size) : m_data(data), m_size(size) {}
    Mapping(Mapping&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    // Swapping hands the old mapping to `other`, whose destructor unmaps it, so no separate
    // cleanup step is needed here.
    Mapping& operator=(Mapping&& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        return *this;
    }
    // A default or moved-from Mapping holds null and unmaps nothing; an empty file is never
    // mapped, so it also stays null with size 0.
    ~Mapping() {
        if (m_data != nullptr) {
            ::munmap(m_data, m_size);
        }
    }
    // For an absent or empty file this is an empty span, which parse rejects as too small to hold
    // a header and a checksum.
    std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(m_data), m_size}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

// What map_file returns. `exists` false, with everything else left at its default, means the file
// was absent, which callers treat as an empty index rather than as an error.
struct MappedFile {
    Mapping mapping;
    struct timespec mtime {};
    struct stat st {};
    bool exists = false;
};

// Opens, stats and maps a file read-only. ENOENT is not an error and yields exists == false. A
// zero-length file exists but gets no mapping, because mmap refuses length zero. The descriptor
// closes when `fd` leaves scope, while the MAP_PRIVATE mapping lives on in the result.
util::Result<MappedFile> map_file(const std::filesystem::path& file) {
    MappedFile mapped;
    const util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return mapped;
        }
        return util::fail(util::system_error(fmt::format("failed to open '{}'", file.string()), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return util::fail(util::system_error(fmt::format("failed to stat '{}'", file.string()), errno));
    }
    mapped.exists = true;
    mapped.mtime = sys::mtime(st);
    mapped.st = st;
    if (st.st_size == 0) {
        return mapped;
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        return util::fail(util::system_error(fmt::format("failed to map '{}'", file.string()), errno));
    }
    mapped.mapping = Mapping(data, static_cast<std::size_t>(st.st_size));
    return mapped;
}

// True when all hash_size bytes are zero. A null id in the link extension, or a null trailing
// checksum on a shared index, gets special treatment in merge_shared.
bool is_null(const unsigned char* id) {
    return std::all_of(id, id + hash_size, [](unsigned char b) { return b == 0; });
}

// Hex text of a raw id, used to build the sharedindex file name; the buffer has room for
// GIT_OID_HEXSZ digits and the NUL that git_oid_tostr writes.
std::string hex(const unsigned char* id) {
    git_oid oid{};
    std::memcpy(oid.id, id, hash_size);
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

// One run of entries from the IEOT offset table. It ends where the next block starts, or where the
// extensions start for the last block.
struct Block {
    std::size_t offset = 0;  // of its first entry in the file
    std::size_t first = 0;   // its first entry's position
    std::size_t count = 0;
};

}  // namespace

// Turns the bytes of an index file into an IndexFile. Every read is checked against the end of
// the data first; a failure says what is wrong and where.
class IndexParser {
public:
    // `data` must stay mapped for as long as the parser lives, because m_data only views it.
    // `name` appears in every error message, and `git_dir` is where the shared index of a split
    // index is looked for.
    IndexParser(std::span<const unsigned char> data, std::string_view name, std::filesystem::path git_dir)
        : m_data(data), m_name(name), m_git_dir(std::move(git_dir)) {}

    // Checks the header, decodes the entries, walks the extensions, merges in a shared index when
    // a link extension is present, and then checks that every path is present and sorted. `shared`
    // is true while parsing the shared index of a split index, which may not link to another in
    // turn.
    util::Result<IndexFile> parse(bool shared) {
        if (m_data.size() < header_size + hash_size) {
            return corrupt("the file is smaller than a header and a checksum");
        }
        if (std::memcmp(m_data.data(), "DIRC", 4) != 0) {
            return corrupt("bad signature");
        }
        // Version 3 allows extended flags and version 4 prefix-compresses paths; both differences
        // are handled in parse_range.
        m_index.m_version = load_be32(m_data.data() + 4);
        if (m_index.m_version < 2 || m_index.m_version > 4) {
            return util::fail(util::Error(fmt::format(
                "index file '{}' has version {}, which frondelle does not read (versions 2 to 4): run "
                "git update-index --index-version 4 to rewrite it",
                m_name, m_index.m_version)));
        }
        const std::uint32_t count = load_be32(m_data.data() + 8);
        // `end` excludes the trailing checksum, so entries and extensions all lie before it. With
        // 20-byte ids an entry takes at least 63 bytes. A 1044-byte file leaves 1024 bytes before
        // its checksum and so accepts at most (1024 - 12) / 63 = 16 entries.
        const std::size_t end = m_data.size() - hash_size;
        // Every entry takes at least its fixed part and a NUL, so a count the file cannot hold is
        // refused before anything is allocated for it.
        if (count > (end - header_size) / (entry_fixed + 1)) {
            return corrupt(fmt::format("{} entries do not fit in {} bytes", count, m_data.size()));
        }
        // The entries are sized up front so that parse_range, including its worker threads, can
        // fill each position in place.
        m_index.m_entries.resize(count);

        // The threaded path needs two things: a valid EOIE, which says where the entries end, and
        // an IEOT table among the extensions it points to.
        const auto extensions = end_of_entries_from_eoie();
        std::vector<Block> blocks;
        if (extensions) {
            blocks = offset_table(*extensions, count);
        }
        std::size_t entries_end = 0;
        // A single block gains nothing from threads, so it takes the sequential path below, as
        // does a missing or rejected table; that path starts right after the header.
        if (blocks.size() > 1) {
            auto parsed = parse_blocks(blocks, *extensions);
            if (!parsed) {
                return util::fail(parsed.error());
            }
            // parse_blocks has already checked that the last block ends exactly at the offset EOIE
            // gives.
            entries_end = *extensions;
        } else {
            // Room for the paths at once (as much as the entries take, which is plenty for all
            // but the deepest paths of a version 4 index) instead of growing by copying them.
            m_index.m_paths.reserve(end - header_size);
            // Here the entries may end anywhere before the checksum, and the extensions are taken
            // to start wherever the last entry ends.
            auto parsed = parse_range(header_size, end, 0, count, m_index.m_paths);
            if (!parsed) {
                return util::fail(parsed.error());
            }
            entries_end = *parsed;
        }

        std::optional<std::span<const unsigned char>> link;
        std::optional<std::span<const unsigned char>> fsmonitor;
        // Each extension is a 4-byte signature, a 32-bit big-endian body size and then the body; a
        // header or body that does not fit before `end` is refused.
        for (std::size_t at = entries_end; at < end;) {
            if (end - at < 8) {
                return corrupt(fmt::format("extension header at offset {} is truncated", at));
            }
            const char* signature = reinterpret_cast<const char*>(m_data.data() + at);
            const std::uint32_t size = load_be32(m_data.data() + at + 4);
            // Written as a subtraction rather than as `at + 8 + size > end`, so a huge size cannot
            // overflow the sum; `end - at >= 8` is already known at this point.
            if (size > end - at - 8) {
                return corrupt(fmt::format("extension '{}' runs past the end of the file", std::string_view(signature, 4)));
            }
            const std::span<const unsigned char> body = m_data.subspan(at + 8, size);
            const std::string_view sig(signature, 4);
            if (sig == "TREE") {
                auto tree = CacheTree::parse(body);
                if (!tree) {
                    return corrupt(tree.error().to_string());
                }
                m_index.m_cache_tree = std::move(*tree);
            } else if (sig == "REUC") {
                // The resolve-undo data is kept as raw bytes, not decoded, and marked present.
                m_index.m_resolve_undo.assign(reinterpret_cast<const char*>(body.data()), body.size());
                m_index.m_has_resolve_undo = true;
            } else if (sig == "UNTR") {
                // git drops an untracked cache it cannot make sense of and rebuilds it; so do we.
                if (auto untracked = UntrackedCache::parse(body)) {
                    m_index.m_untracked = std::move(*untracked);
                }
            } else if (sig == "FSMN") {
                // Only remembered here. read_fsmonitor applies it to the entry list as it stands
                // after merge_shared.
                fsmonitor = body;
            } else if (sig == "link") {
                if (shared) {
                    return corrupt("a shared index links to another");
                }
                // Only remembered here; the merge runs after every extension has been walked.
                link = body;
            } else if (sig == "sdir") {
                m_index.m_sparse = true;
            } else if (sig == "EOIE" || sig == "IEOT") {
                // Only for finding the entries; written afresh when wanted.
            } else if (sig[0] < 'A' || sig[0] > 'Z') {
                return util::fail(util::Error(fmt::format(
                    "index file '{}' needs the extension '{}', which frondelle does not know: turn off the "
                    "git setting that writes it and run git update-index --force-write-index",
                    m_name, sig)));
            }
            // The size check above keeps `at` at or before `end`, so the loop ends exactly at the
            // checksum.
            at += 8 + size;
        }

        if (link) {
            if (auto merged = merge_shared(*link); !merged) {
                return util::fail(merged.error());
            }
        }
        // These checks wait until after the merge because the replacing entries of a split index
        // carry no path until merge_shared gives them the shared entry's path. Entries must
        // strictly increase by path bytes and then by stage: two entries for 'a', both at stage 0,
        // compare equal with equal stages and are refused.
        for (std::size_t i = 0; i < m_index.m_entries.size(); ++i) {
            const IndexEntry& entry = m_index.m_entries[i];
            if (entry.path_size == 0) {
                return corrupt(fmt::format("entry {} has no path", i));
            }
            if (i > 0) {
                const IndexEntry& before = m_index.m_entries[i - 1];
                const int order = m_index.path(before).compare(m_index.path(entry));
                if (order > 0 || (order == 0 && before.stage() >= entry.stage())) {
                    return corrupt(fmt::format("entries are out of order at '{}'", m_index.path(entry)));
                }
            }
        }
        // The monitor's data only lets entries go unlooked at. git reads on past a copy it cannot
        // make sense of; we drop it, which vouches for nothing and makes the next look a full one.
        if (fsmonitor) {
            (void)read_fsmonitor(*fsmonitor);
        }
        return std::move(m_index);
    }

private:
    // Builds the message that every corrupt() failure shares; it is used directly where another
    // error is passed along with it.
    util::Error corrupt_error(std::string what) const {
        return util::Error(fmt::format("index file '{}' is corrupt: {}", m_name, what));
    }
    std::unexpected<util::Error> corrupt(std::string what) const { return util::fail(corrupt_error(std::move(what))); }

    // Where the entries end according to a well-formed EOIE extension (the last one, right before
    // the checksum, with a hash over the headers of the extensions before it); nullopt otherwise.
    std::optional<std::size_t> end_of_entries_from_eoie() const {
        // The EOIE extension has an 8-byte header, a 32-bit offset and a hash, and it must sit
        // immediately before the trailing checksum.
        constexpr std::size_t eoie_size = 8 + 4 + hash_size;
        const std::size_t end = m_data.size() - hash_size;
        if (end < header_size + eoie_size) {
            return std::nullopt;
        }
        const unsigned char* eoie = m_data.data() + end - eoie_size;
        if (std::memcmp(eoie, "EOIE", 4) != 0 || load_be32(eoie + 4) != 4 + hash_size) {
            return std::nullopt;
        }
        // `offset` is where the entries end and the extensions begin, so it must lie between the
        // header and the EOIE itself.
        const std::size_t offset = load_be32(eoie + 8);
        const std::size_t eoie_at = end - eoie_size;
        if (offset < header_size || offset > eoie_at) {
            return std::nullopt;
        }
        // The hash covers only the 8-byte signature-and-size header of each extension from
        // `offset` up to the EOIE. Walking those headers confirms two things: that `offset` lands
        // on an extension boundary, and that the chain reaches the EOIE exactly.
        Sha1 hash;
        std::size_t at = offset;
        while (at < eoie_at) {
            if (eoie_at - at < 8) {
                return std::nullopt;
            }
            const std::uint32_t size = load_be32(m_data.data() + at + 4);
            hash.update({reinterpret_cast<const char*>(m_data.data() + at), 8});
            if (size > eoie_at - at - 8) {
                return std::nullopt;
            }
            at += 8 + size;
        }
        const git_oid digest = hash.finish();
        if (at != eoie_at || std::memcmp(digest.id, eoie + 12, hash_size) != 0) {
            return std::nullopt;
        }
        return offset;
    }

    // The blocks of a well-formed IEOT extension among the extensions from `extensions` on:
    // contiguous, in order, covering every entry. Empty when there is none or it does not add up.
    std::vector<Block> offset_table(std::size_t extensions, std::size_t count) const {
        const std::size_t end = m_data.size() - hash_size;
        // The loop stops at the first extension whose body does not fit, and an empty table falls
        // back to the sequential parse.
        for (std::size_t at = extensions; end - at >= 8;) {
            const std::uint32_t size = load_be32(m_data.data() + at + 4);
            if (size > end - at - 8) {
                break;
            }
            if (std::memcmp(m_data.data() + at, "IEOT", 4) == 0) {
                const unsigned char* body = m_data.data() + at + 8;
                // The body is a 32-bit version, which must be 1, followed by 8-byte pairs of entry
                // offset and entry count. For example, a size of 20 gives (20 - 4) / 8 = 2 blocks.
                if (size < 4 || load_be32(body) != 1 || (size - 4) % 8 != 0) {
                    return {};
                }
                std::vector<Block> blocks((size - 4) / 8);
                std::size_t first = 0;
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    blocks[b].offset = load_be32(body + 4 + 8 * b);
                    blocks[b].count = load_be32(body + 8 + 8 * b);
                    blocks[b].first = first;
                    first += blocks[b].count;
                    // Offsets must strictly increase, only the first block may start right after
                    // the header, every block must start before the extensions, and the running
                    // count may not pass the header's. For a count of 10 with pairs (12, 4) and
                    // (500, 6), the blocks get first = 0 and 4, and the total of 10 is accepted.
                    const std::size_t floor = b == 0 ? header_size : blocks[b - 1].offset + 1;
                    if (blocks[b].offset < floor || blocks[b].offset >= extensions || (b == 0) != (blocks[b].offset == header_size) ||
                        first > count) {
                        return {};
                    }
                }
                if (first != count) {
                    return {};
                }
                return blocks;
            }
            at += 8 + size;
        }
        return {};
    }

    // Parses entries [first, first + count) from `offset`, before `limit`, appending their paths
    // to `arena`. Returns where the last one ends.
    util::Result<std::size_t> parse_range(std::size_t offset, std::size_t limit, std::size_t first, std::size_t count,
                                          std::string& arena) {
        const std::uint32_t version = m_index.m_version;
        std::string_view previous;  // version 4 compresses each path against the one before
        for (std::size_t i = first; i < first + count; ++i) {
            IndexEntry& entry = m_index.m_entries[i];
            // Each entry needs at least its fixed part plus one byte of path or terminator. `limit
            // - offset` does not underflow, because each step below leaves `offset` at or before
            // `limit`.
            if (limit - offset < entry_fixed + 1) {
                return corrupt(fmt::format("entry {} at offset {} runs past the end of the entries", i, offset));
            }
            const unsigned char* p = m_data.data() + offset;
            entry.stat.ctime_seconds = load_be32(p);
            entry.stat.ctime_nanoseconds = load_be32(p + 4);
            entry.stat.mtime_seconds = load_be32(p + 8);
            entry.stat.mtime_nanoseconds = load_be32(p + 12);
            entry.stat.dev = load_be32(p + 16);
            entry.stat.ino = load_be32(p + 20);
            entry.mode = load_be32(p + 24);
            entry.stat.uid = load_be32(p + 28);
            entry.stat.gid = load_be32(p + 32);
            entry.stat.size = load_be32(p + 36);
            std::memcpy(entry.id.id, p + 40, hash_size);
            // The bits under name_mask hold the path length; the extended bit says two more flag
            // bytes follow, which only version 3 and later allow.
            entry.flags = load_be16(p + 60);
            std::size_t fixed = entry_fixed;
            if ((entry.flags & IndexEntry::extended) != 0) {
                if (version < 3) {
                    return corrupt(fmt::format("entry {} has extended flags in a version 2 index", i));
                }
                if (limit - offset < entry_fixed + 3) {
                    return corrupt(fmt::format("entry {} at offset {} runs past the end of the entries", i, offset));
                }
                entry.flags_extended = load_be16(p + 62);
                fixed += 2;
            }
            const unsigned char* name = p + fixed;
            const unsigned char* const stop = m_data.data() + limit;
            // path_offset is relative to `arena`; parse_blocks rebases it when the arenas of the
            // blocks are joined.
            entry.path_offset = static_cast<std::uint32_t>(arena.size());
            std::size_t size = 0;
            // The path starts from a varint count of bytes to drop from the end of the previous
            // path, and a NUL-terminated suffix follows. With previous 'src/a.c' (7 bytes) and a
            // strip of 3, kept = 4, so 'src/' is copied and the suffix is appended after it.
            if (version == 4) {
                auto strip = varint::decode(name, stop);
                // A block of the offset table starts its compression afresh: its first path is
                // whole, whatever its count says it strips from the one before.
                if (strip && i == first) {
                    strip = 0;
                }
                // A strip longer than the previous path cannot be applied. For the first entry of
                // a range the previous path is empty, so only the zero forced above passes.
                if (!strip || *strip > previous.size()) {
                    return corrupt(fmt::format("entry {} has a bad path prefix", i));
                }
                const auto* nul = static_cast<const unsigned char*>(std::memchr(name, 0, static_cast<std::size_t>(stop - name)));
                if (nul == nullptr) {
                    return corrupt(fmt::format("the path of entry {} is not terminated", i));
                }
                const std::size_t kept = previous.size() - *strip;
                const std::size_t suffix = static_cast<std::size_t>(nul - name);
                if (kept + suffix > max_path) {
                    return corrupt(fmt::format("the path of entry {} is too long", i));
                }
                // `previous` may point into `arena`, which may move while growing.
                const std::size_t previous_offset = static_cast<std::size_t>(previous.data() - arena.data());
                // The offset of `previous` is taken before the reservation because reserving may
                // move the arena. The reservation includes the NUL pushed at the end of the loop,
                // so `previous`, set below, stays valid until the next entry. An empty `previous`
                // may not point into the arena, so the copy then starts at the arena's end with
                // kept = 0.
                arena.reserve(arena.size() + kept + suffix + 1);
                arena.append(arena, previous.empty() ? arena.size() : previous_offset, kept);
                arena.append(reinterpret_cast<const char*>(name), suffix);
                size = kept + suffix;
                offset = static_cast<std::size_t>(nul + 1 - m_data.data());
            } else {
                // Versions 2 and 3 store the path length in the flags. The all-ones value
                // name_mask means the length did not fit, and the path is then measured to its
                // NUL, searching at most max_path + 1 bytes.
                size = entry.flags & IndexEntry::name_mask;
                const std::size_t room = static_cast<std::size_t>(stop - name);
                if (size == IndexEntry::name_mask) {
                    const auto* nul = static_cast<const unsigned char*>(std::memchr(name, 0, std::min(room, max_path + 1)));
                    if (nul == nullptr) {
                        return corrupt(fmt::format("the path of entry {} is not terminated", i));
                    }
                    size = static_cast<std::size_t>(nul - name);
                }
                // The entry is padded with 1 to 8 NULs to a multiple of eight bytes.
                const std::size_t total = (fixed + size + 8) & ~std::size_t{7};
                // With the fixed part at 62 bytes, a 5-byte path gives (62 + 5 + 8) & ~7 = 72,
                // leaving 5 NULs; a 2-byte path sums to 64, which is already aligned, and still
                // gets 8 NULs.
                if (total > limit - offset) {
                    return corrupt(fmt::format("entry {} at offset {} runs past the end of the entries", i, offset));
                }
                // The length must land exactly on the first NUL: there may be no NUL inside the
                // path and there must be one right after it.
                if (name[size] != 0 || std::memchr(name, 0, size) != nullptr) {
                    return corrupt(fmt::format("the path of entry {} does not match its length", i));
                }
                arena.append(reinterpret_cast<const char*>(name), size);
                offset += total;
            }
            entry.path_size = static_cast<std::uint32_t>(size);
            // Only version 4 reads `previous`, as the base for compressing the next path.
            previous = std::string_view(arena).substr(entry.path_offset, size);
            // Each path is NUL-terminated in the arena. path_size excludes that byte, but the next
            // path_offset counts it.
            arena.push_back('\0');
        }
        // This is where the next entry or the extensions begin; both callers check it against
        // where that should be.
        return offset;
    }

    // Decodes each block on a worker thread into its own arena and its own range of entries, so no
    // two threads touch the same string or entry, and then joins the arenas into m_paths. Blocks
    // are dealt round robin: with 5 blocks and 2 threads, thread 0 takes blocks 0, 2 and 4 and
    // thread 1 takes blocks 1 and 3.
    util::Result<void> parse_blocks(const std::vector<Block>& blocks, std::size_t extensions) {
        std::vector<std::string> arenas(blocks.size());
        // One result slot per block, written only by the thread that parses that block. The 0 is a
        // placeholder, and the stride loop overwrites it for every block.
        std::vector<util::Result<std::size_t>> results(blocks.size(), std::size_t{0});
        // At least 1, since hardware_concurrency may report 0; at most max_threads; and never more
        // than there are blocks.
        const unsigned threads =
            std::min<unsigned>({static_cast<unsigned>(blocks.size()), std::max(1u, std::thread::hardware_concurrency()), max_threads});
        {
            // The jthreads join when this scope ends, so `results` and `arenas` are complete
            // before they are read below.
            std::vector<std::jthread> workers;
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    for (std::size_t b = t; b < blocks.size(); b += threads) {
                        const std::size_t limit = b + 1 < blocks.size() ? blocks[b + 1].offset : extensions;
                        results[b] = parse_range(blocks[b].offset, limit, blocks[b].first, blocks[b].count, arenas[b]);
                    }
                });
            }
        }
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (!results[b]) {
                return util::fail(results[b].error());
            }
            // Each block must end exactly where the next begins, so no bytes are left unread
            // between blocks.
            const std::size_t expected = b + 1 < blocks.size() ? blocks[b + 1].offset : extensions;
            if (*results[b] != expected) {
                return corrupt(fmt::format("block {} of the offset table does not end where the next begins", b));
            }
        }
        std::size_t total = 0;
        for (const auto& arena : arenas) {
            total += arena.size();
        }
        m_index.m_paths.reserve(total);
        // The arenas are appended in block order, so each block's path offsets move by the
        // combined size of the arenas before it. With arenas of 30 and 50 bytes, block 1's offsets
        // move up by 30.
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const auto base = static_cast<std::uint32_t>(m_index.m_paths.size());
            for (std::size_t i = blocks[b].first; i < blocks[b].first + blocks[b].count; ++i) {
                m_index.m_entries[i].path_offset += base;
            }
            m_index.m_paths += arenas[b];
        }
        return {};
    }

    // Puts the shared index under the entries of this split index: its entries in their order,
    // those the delete bitmap names dropped, those the replace bitmap names taken from our first
    // entries (which carry no path of their own), and our remaining entries added in order.
    util::Result<void> merge_shared(std::span<const unsigned char> link) {
        // The body is the shared index's id, optionally followed by two EWAH bitmaps, delete first
        // and then replace. Without the bitmaps nothing is deleted or replaced.
        if (link.size() < hash_size) {
            return corrupt("the link extension is truncated");
        }
        ewah::Bitmap deleted;
        ewah::Bitmap replaced;
        // Bits name entries of the shared index, which is checked against them once read; until
        // then, no more bits than a shared index of the largest possible size could need.
        constexpr std::size_t max_shared_entries = std::size_t{1} << 26;
        if (link.size() > hash_size) {
            std::size_t consumed = 0;
            auto first = ewah::read(link.subspan(hash_size), max_shared_entries, consumed);
            if (!first) {
                return util::fail(util::Error(corrupt_error("bad link extension").message(), first.error()));
            }
            std::size_t consumed2 = 0;
            auto second = ewah::read(link.subspan(hash_size + consumed), max_shared_entries, consumed2);
            if (!second) {
                return util::fail(util::Error(corrupt_error("bad link extension").message(), second.error()));
            }
            // The two bitmaps together must use up the rest of the body exactly.
            if (hash_size + consumed + consumed2 != link.size()) {
                return corrupt("garbage at the end of the link extension");
            }
            deleted = std::move(*first);
            replaced = std::move(*second);
        }
        if (is_null(link.data())) {
            // A split index with no shared part: every entry is its own.
            return {};
        }
        const std::string id = hex(link.data());
        // The shared index sits in the git directory, named 'sharedindex.' followed by the id in
        // hex.
        const std::filesystem::path shared_path = m_git_dir / ("sharedindex." + id);
        auto mapped = map_file(shared_path);
        if (!mapped) {
            return util::fail(util::Error(corrupt_error("cannot read its shared index").message(), mapped.error()));
        }
        if (!mapped->exists) {
            return util::fail(util::Error(fmt::format(
                "index file '{}' is split, but its shared index '{}' is missing, so git cannot read it "
                "either: git read-tree HEAD builds a new index from HEAD (what was staged is lost)",
                m_name, shared_path.string())));
        }
        const auto bytes = mapped->mapping.bytes();
        // The shared index's trailing checksum must equal the linked id; a null trailer is let
        // through.
        if (bytes.size() >= hash_size && !is_null(bytes.data() + bytes.size() - hash_size) &&
            std::memcmp(bytes.data() + bytes.size() - hash_size, link.data(), hash_size) != 0) {
            return corrupt(fmt::format("its shared index '{}' has another checksum", shared_path.string()));
        }
        // A second parser with `shared` set refuses a shared index that links on to another. The
        // parsed result holds its own strings, while `mapped` keeps the bytes mapped while they
        // are read.
        auto shared = IndexParser(bytes, shared_path.string(), m_git_dir).parse(true);
        if (!shared) {
            return util::fail(shared.error());
        }

        IndexFile& own = m_index;
        const std::size_t shared_count = shared->m_entries.size();
        // No bitmap may name a position at or past the shared entry count.
        if (deleted.bits.size() > shared_count || replaced.bits.size() > shared_count) {
            return corrupt("the link extension names entries beyond the shared index");
        }
        // Our own paths are appended after the shared ones, so the offsets of our added entries
        // move up by `base`.
        const auto base = static_cast<std::uint32_t>(shared->m_paths.size());
        std::vector<IndexEntry> merged;
        merged.reserve(shared_count + own.m_entries.size());
        std::size_t next_own = 0;
        // shared_position is 1-based. A replaced entry takes our next entry's data but keeps the
        // shared path, position and place, and is marked as differing. For shared entries s0 to
        // s3, with bit 1 replaced and bit 3 deleted, the result is s0, own[0] carrying s1's path,
        // and s2; own[1] onward become added entries.
        for (std::size_t i = 0; i < shared_count; ++i) {
            IndexEntry entry = shared->m_entries[i];
            entry.shared_position = static_cast<std::uint32_t>(i + 1);
            if (replaced.test(i)) {
                if (next_own == own.m_entries.size()) {
                    return corrupt("the link extension replaces more entries than the index has");
                }
                IndexEntry replacement = own.m_entries[next_own++];
                if (replacement.path_size != 0) {
                    return corrupt("a replacing entry has a path of its own");
                }
                replacement.path_offset = entry.path_offset;
                replacement.path_size = entry.path_size;
                replacement.shared_position = entry.shared_position;
                replacement.differs_from_shared = true;
                entry = replacement;
            }
            if (!deleted.test(i)) {
                merged.push_back(entry);
            }
        }
        // The added entries are sorted among themselves; merge them in, each in place of a shared
        // one at the same path and stage.
        std::vector<IndexEntry> added(own.m_entries.begin() + static_cast<std::ptrdiff_t>(next_own), own.m_entries.end());
        std::string paths = std::move(shared->m_paths);
        paths += own.m_paths;
        // `paths` does not change after this point, so the views this returns stay valid through
        // the merge below.
        auto path_of = [&](const IndexEntry& e) { return std::string_view(paths).substr(e.path_offset, e.path_size); };
        for (IndexEntry& entry : added) {
            entry.path_offset += base;
            if (entry.path_size == 0) {
                return corrupt("an added entry of the split index has no path");
            }
        }
        std::vector<IndexEntry> result;
        result.reserve(merged.size() + added.size());
        std::size_t a = 0;
        // Both lists are sorted by path and then stage, and the smaller entry goes first. Where
        // path and stage are equal, the shared entry is skipped in favour of the added one.
        for (std::size_t m = 0; m < merged.size() || a < added.size();) {
            if (a == added.size()) {
                result.push_back(merged[m++]);
                continue;
            }
            if (m == merged.size()) {
                result.push_back(added[a++]);
                continue;
            }
            const int order = path_of(merged[m]).compare(path_of(added[a]));
            if (order < 0 || (order == 0 && merged[m].stage() < added[a].stage())) {
                result.push_back(merged[m++]);
            } else if (order == 0 && merged[m].stage() == added[a].stage()) {
                ++m;  // replaced by the added one
            } else {
                result.push_back(added[a++]);
            }
        }
        own.m_entries = std::move(result);
        own.m_paths = std::move(paths);
        git_oid shared_id{};
        std::memcpy(shared_id.id, link.data(), hash_size);
        // Records the id, the shared entry count and the file path of the shared index.
        own.m_shared = IndexFile::SharedIndex{shared_id, static_cast<std::uint32_t>(shared_count), shared_path};
        return {};
    }

    // Version 1 carries an 8-byte token and version 2 a NUL-terminated one. A 32-bit bitmap size
    // and an EWAH bitmap of entries it does not vouch for come after either. Entries are marked
    // only after every check passes, so a failure leaves fsmonitor_valid and m_fsmonitor
    // untouched.
    util::Result<void> read_fsmonitor(std::span<const unsigned char> body) {
        if (body.size() < 4) {
            return corrupt("the fsmonitor extension is truncated");
        }
        IndexFile::FsmonitorData data;
        data.version = load_be32(body.data());
        std::size_t at = 4;
        if (data.version == 1) {
            if (body.size() < at + 8) {
                return corrupt("the fsmonitor extension is truncated");
            }
            data.token.assign(reinterpret_cast<const char*>(body.data() + at), 8);
            at += 8;
        } else if (data.version == 2) {
            const auto* nul = static_cast<const unsigned char*>(std::memchr(body.data() + at, 0, body.size() - at));
            if (nul == nullptr) {
                return corrupt("the fsmonitor token is not terminated");
            }
            data.token.assign(reinterpret_cast<const char*>(body.data() + at), static_cast<std::size_t>(nul - body.data()) - at);
            at = static_cast<std::size_t>(nul - body.data()) + 1;
        } else {
            return corrupt(fmt::format("unknown fsmonitor version {}", data.version));
        }
        if (body.size() < at + 4) {
            return corrupt("the fsmonitor extension is truncated");
        }
        const std::uint32_t size = load_be32(body.data() + at);
        at += 4;
        std::size_t consumed = 0;
        auto dirty = ewah::read(body.subspan(at), m_index.m_entries.size(), consumed);
        if (!dirty) {
            return util::fail(util::Error(corrupt_error("bad fsmonitor extension").message(), dirty.error()));
        }
        // The stated size must match the bytes the bitmap took, and the bitmap may not name more
        // entries than the index holds.
        if (consumed != size || dirty->bits.size() > m_index.m_entries.size()) {
            return corrupt("the fsmonitor bitmap does not match the index");
        }
        for (std::size_t i = 0; i < m_index.m_entries.size(); ++i) {
            // An entry is valid unless its bit is set in the bitmap.
            m_index.m_entries[i].fsmonitor_valid = !dirty->test(i);
        }
        m_index.m_fsmonitor = std::move(data);
        return {};
    }

    std::span<const unsigned char> m_data;
    std::string m_name;
    std::filesystem::path m_git_dir;
    IndexFile m_index;
};

util::Result<IndexFile> IndexFile::parse(std::span<const unsigned char> data, std::string_view name,
                                         const std::filesystem::path& git_dir) {
    // Parses bytes already in memory as a top-level index; a split index still looks for its
    // shared index under git_dir.
    return IndexParser(data, name, git_dir).parse(false);
}

util::Result<IndexFile> IndexFile::read(const std::filesystem::path& index_path, const std::filesystem::path& git_dir) {
    // A missing file yields an empty IndexFile with m_read unset rather than an error.
    auto mapped = map_file(index_path);
    if (!mapped) {
        return util::fail(mapped.error());
    }
    if (!mapped->exists) {
        return IndexFile();
    }
    auto index = parse(mapped->mapping.bytes(), index_path.string(), git_dir);
    if (index) {
        index->m_mtime = mapped->mtime;
        index->m_read = true;
        index->m_file_size = static_cast<std::uint64_t>(mapped->st.st_size);
        index->m_file_ino = mapped->st.st_ino;
        index->m_file_dev = mapped->st.st_dev;
        const auto bytes = mapped->mapping.bytes();
        // A successful parse guarantees at least a header and a checksum, so this copy of the last
        // hash_size bytes stays inside the mapping.
        std::memcpy(index->m_checksum.id, bytes.data() + bytes.size() - hash_size, hash_size);
    }
    return index;
}

// True only when the file has the same size, inode, device, nanosecond mtime and trailing checksum
// as when it was read, or when it was absent then and is still absent. Any other open or stat
// failure counts as changed.
bool IndexFile::is_unchanged_on_disk(const std::filesystem::path& index_path) const {
    const util::UniqueFd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return !m_read && errno == ENOENT;
    }
    struct stat st {};
    if (!m_read || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != m_file_size ||
        st.st_ino != m_file_ino || st.st_dev != m_file_dev || sys::mtime(st).tv_sec != m_mtime.tv_sec ||
        sys::mtime(st).tv_nsec != m_mtime.tv_nsec || st.st_size < static_cast<off_t>(hash_size)) {
        return false;
    }
    // git itself compares the trailing checksum with the one it read; the stat data above catch a
    // file rewritten with a null checksum (index.skipHash).
    unsigned char trailer[hash_size];
    // A short read of the trailer counts as changed.
    const auto got = ::pread(fd.get(), trailer, hash_size, st.st_size - static_cast<off_t>(hash_size));
    return got == static_cast<ssize_t>(hash_size) && std::memcmp(trailer, m_checksum.id, hash_size) == 0;
}

}  // namespace git
