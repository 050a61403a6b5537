#pragma once

#include "git/index/cache_tree.hpp"
#include "git/index/index_stat.hpp"
#include "git/index/lock_file.hpp"
#include "git/index/untracked_cache.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// One entry of the index. Its path lives in the index's path arena (IndexFile::path).
struct IndexEntry {
    // The 16-bit flags word.
    static constexpr std::uint16_t assume_valid = 0x8000;
    static constexpr std::uint16_t extended = 0x4000;
    static constexpr std::uint16_t stage_mask = 0x3000;
    static constexpr std::uint16_t name_mask = 0x0FFF;
    // The extended flags word (versions 3 and 4).
    static constexpr std::uint16_t skip_worktree = 0x4000;
    static constexpr std::uint16_t intent_to_add = 0x2000;

    IndexStat stat;
    std::uint32_t mode = 0;
    git_oid id{};
    std::uint16_t flags = 0;           // as stored; the name length is recomputed on write
    std::uint16_t flags_extended = 0;  // meaningful only with `extended`
    std::uint32_t path_offset = 0;
    std::uint32_t path_size = 0;
    // Split index: 1 + the entry's position in the shared index; 0 when it is not there.
    std::uint32_t shared_position = 0;
    // Written to the split index's own file: changed since the shared index was written.
    bool differs_from_shared = false;
    // The file-system monitor reported no change since the data were recorded.
    bool fsmonitor_valid = false;
    // Known to match the working tree: never smudged as racily clean on write.
    bool up_to_date = false;

    int stage() const { return (flags & stage_mask) >> 12; }
    bool is_skip_worktree() const { return (flags & extended) != 0 && (flags_extended & skip_worktree) != 0; }
    bool is_intent_to_add() const { return (flags & extended) != 0 && (flags_extended & intent_to_add) != 0; }
    // A sparse directory entry: a whole directory outside the sparse checkout, as one tree.
    bool is_sparse_directory() const { return mode == 040000; }
};

// A new stage-0 entry for a path.
struct NewEntry {
    std::uint32_t mode = 0;
    git_oid id{};
    IndexStat stat;
    // The stat data were taken from the file whose content gave `id`, so the entry is clean.
    bool up_to_date = true;
    // Outside the sparse checkout (only in an index of version 3 or later, where git keeps it).
    bool skip_worktree = false;
    // Marked assume-unchanged: kept when the entry replaces one the user marked.
    bool assume_valid = false;
};

// One stage of a conflict (1: the common ancestor, 2: ours, 3: theirs).
struct StageEntry {
    int stage = 1;
    std::uint32_t mode = 0;
    git_oid id{};
};

// One change of the index: `entry` at `path` in place of every stage there; or, with `conflict`
// instead, the unmerged stages it lists (in stage order) put back as they were; or, with neither,
// the path removed.
struct EntryChange {
    std::string path;
    std::optional<NewEntry> entry;
    std::vector<StageEntry> conflict;
};

// How an index is written; git/index_options.hpp reads it from the repository's configuration.
struct IndexWriteOptions {
    bool sync = false;               // core.fsync names the index (git does not sync it by default)
    bool skip_hash = false;          // index.skipHash set outright: a null trailing checksum
    bool keep_untracked = true;      // false under core.untrackedCache=false
    bool keep_fsmonitor = false;     // core.fsmonitor is set
    bool split = true;               // false under core.splitIndex=false: an index written whole
    // splitIndex.maxPercentChange: a new shared index once a split index's own entries exceed
    // this share of all entries (0: always, 100: never).
    unsigned split_max_percent_change = 20;
    bool record_end_of_entries = false;  // EOIE
    unsigned offset_table_blocks = 0;    // IEOT blocks; fewer than 2 writes none
};


// The index file in memory: every entry in one flat array sorted by path and stage, every path
// in one arena, and the extensions git keeps. Read without verifying the checksum (as git does;
// only `git fsck` verifies it), parsed on several threads when the file has an offset table, and
// written back in the version it was read in, with its extensions kept as git keeps them.
class IndexFile {
public:
    // Reads `index_path` (the repository's index, or the one GIT_INDEX_FILE names). `git_dir` is
    // where a split index's `sharedindex.<id>` lives. A missing file is an empty index of version
    // 2. Errors name the file and what is wrong: a corrupt or truncated file, an unsupported
    // version, or a mandatory extension we do not know (with the setting and the way out).
    static util::Result<IndexFile> read(const std::filesystem::path& index_path, const std::filesystem::path& git_dir);

    // Parses an index held in memory, named `name` in errors; a split index's shared index is
    // read from `git_dir`. For the fuzz target and tests.
    static util::Result<IndexFile> parse(std::span<const unsigned char> data, std::string_view name,
                                         const std::filesystem::path& git_dir);

    std::uint32_t version() const { return m_version; }
    std::span<const IndexEntry> entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }
    const IndexEntry& operator[](std::size_t i) const { return m_entries[i]; }
    std::string_view path(const IndexEntry& entry) const { return {m_paths.data() + entry.path_offset, entry.path_size}; }
    std::string_view path(std::size_t i) const { return path(m_entries[i]); }

    // The position of `path` at `stage`, by binary search.
    std::optional<std::size_t> find(std::string_view path, int stage = 0) const;
    // The first position whose path is not below `path` in byte order: where `path` is or would be.
    std::size_t lower_bound(std::string_view path) const;

    // The index's modification time when it was read (zero for a missing file): entries recorded
    // in that second or later may be racily clean.
    const struct timespec& mtime() const { return m_mtime; }
    // Whether the file at `index_path` is still the one this index was read from: the same file
    // with the same size, modification time and trailing checksum. False when it cannot be told.
    bool is_unchanged_on_disk(const std::filesystem::path& index_path) const;
    bool is_split() const { return m_shared.has_value(); }
    bool is_sparse() const { return m_sparse; }
    bool has_untracked_cache() const { return m_untracked.has_value(); }
    // The untracked cache, null when the index has none; written back with the index.
    UntrackedCache* untracked_cache() { return m_untracked ? &*m_untracked : nullptr; }
    const UntrackedCache* untracked_cache() const { return m_untracked ? &*m_untracked : nullptr; }
    void set_untracked_cache(std::optional<UntrackedCache> cache) { m_untracked = std::move(cache); }
    bool has_fsmonitor() const { return m_fsmonitor.has_value(); }
    const CacheTree& cache_tree() const { return m_cache_tree; }

    // Applies `changes` (at most one per path) in one merge pass: each changed path leaves the
    // cache tree, an added or removed path leaves the untracked cache, and its file-system monitor
    // bit is cleared. The stages of a conflict that a change replaces go into the resolve-undo
    // data, as `git add` and `git rm` record them; a conflict put back takes its path out of
    // those data again, as `git checkout -m` does.
    void apply(std::vector<EntryChange> changes);
    // Records fresh stat data for the entry at `position` whose content was found unchanged.
    void refresh(std::size_t position, const IndexStat& stat);

    // The file-system monitor's token as git hands it to the monitor: as stored by version 2 of
    // the extension, or version 1's time in nanoseconds as a decimal number. None without the
    // extension.
    std::optional<std::string> fsmonitor_token() const;
    // Sets the token (written as version 2 of the extension, as git writes it), adding the
    // extension if the index had none.
    void set_fsmonitor_token(std::string token);
    // Whether the monitor vouches for the entry at `position` (IndexEntry::fsmonitor_valid).
    void set_fsmonitor_valid(std::size_t position, bool valid) { m_entries[position].fsmonitor_valid = valid; }
    // Forgets what the untracked cache knows of the directory holding `path`, as a change the
    // monitor reports there makes git forget it. Nothing without an untracked cache.
    void invalidate_untracked(std::string_view path);

    // The bytes of the index file as git would write them with `options`.
    util::Result<std::string> serialize(const IndexWriteOptions& options) const;
    // Writes the index into `lock` (whose target is the index file) and commits it. A split index
    // keeps its shared index, whose modification time is renewed so that git does not expire it,
    // until its own entries grow past `split_max_percent_change`: then, as git does, every entry
    // goes into a new shared index written first beside the old one (which git's expiry removes),
    // and the index links to that.
    util::Result<void> write(LockFile lock, const IndexWriteOptions& options);

private:
    IndexFile() = default;

    void record_resolve_undo(std::span<const IndexEntry* const> stages);
    void forget_resolve_undo(std::span<const std::string> paths);
    util::Result<std::string> serialize_file(const IndexWriteOptions& options, bool shared_file) const;
    bool needs_new_shared_index(const IndexWriteOptions& options) const;
    util::Result<void> write_new_shared_index(const IndexWriteOptions& options);

    struct SharedIndex {
        git_oid id{};
        std::uint32_t entry_count = 0;
        std::filesystem::path file;
    };
    struct FsmonitorData {
        std::uint32_t version = 0;
        std::string token;  // version 2: the opaque token; version 1: the 64-bit time, as stored
    };

    std::uint32_t m_version = 2;
    std::vector<IndexEntry> m_entries;
    std::string m_paths;
    struct timespec m_mtime {};
    // What identifies the file read, for is_unchanged_on_disk; no file was read while `m_read`
    // is false.
    bool m_read = false;
    std::uint64_t m_file_size = 0;
    std::uint64_t m_file_ino = 0;
    std::uint64_t m_file_dev = 0;
    git_oid m_checksum{};
    std::optional<SharedIndex> m_shared;
    bool m_sparse = false;
    CacheTree m_cache_tree;
    std::string m_resolve_undo;  // REUC as written, with what apply() resolved
    bool m_has_resolve_undo = false;
    std::optional<UntrackedCache> m_untracked;
    std::optional<FsmonitorData> m_fsmonitor;

    friend class IndexParser;
};

}  // namespace git
