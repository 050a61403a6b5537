#include "git/index/index_file.hpp"

#include "git/index/byte_order.hpp"
#include "git/index/ewah.hpp"
#include "git/index/sha1.hpp"
#include "git/index/varint.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace git {
namespace {

constexpr std::size_t hash_size = GIT_OID_RAWSZ;

void append_extension(std::string& out, const char* signature, std::string_view body, Sha1& headers) {
    char header[8];
    std::memcpy(header, signature, 4);
    store_be32(header + 4, static_cast<std::uint32_t>(body.size()));
    out.append(header, 8);
    headers.update({header, 8});
    out.append(body);
}

void write_bitmap_with_highest_bit(std::vector<bool> bits, std::string& out) {
    // git grows these bitmaps bit by bit, so they end at their highest set bit.
    while (!bits.empty() && !bits.back()) {
        bits.pop_back();
    }
    ewah::write(ewah::Bitmap{std::move(bits)}, out);
}

// One path of the resolve-undo data (REUC): the stages 1 to 3 a resolution replaced, a mode of 0
// for a stage that was not there.
struct ResolveUndo {
    std::string path;
    std::array<std::uint32_t, 3> modes{};
    std::array<git_oid, 3> ids{};
};

// The extension's entries; nullopt when they make no sense, which git takes as no data at all.
std::optional<std::vector<ResolveUndo>> parse_resolve_undo(std::string_view data) {
    std::vector<ResolveUndo> entries;
    while (!data.empty()) {
        ResolveUndo entry;
        const auto take_string = [&]() -> std::optional<std::string_view> {
            const std::size_t nul = data.find('\0');
            if (nul == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view text = data.substr(0, nul);
            data.remove_prefix(nul + 1);
            return text;
        };
        const auto path = take_string();
        if (!path) {
            return std::nullopt;
        }
        entry.path = *path;
        for (auto& mode : entry.modes) {
            const auto text = take_string();
            if (!text || text->empty()) {
                return std::nullopt;
            }
            mode = 0;
            for (const char c : *text) {
                if (c < '0' || c > '7' || mode > 0xFFFFFFF) {
                    return std::nullopt;
                }
                mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
            }
        }
        for (std::size_t s = 0; s < 3; ++s) {
            if (entry.modes[s] == 0) {
                continue;
            }
            if (data.size() < hash_size) {
                return std::nullopt;
            }
            std::memcpy(entry.ids[s].id, data.data(), hash_size);
            data.remove_prefix(hash_size);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void write_resolve_undo(const std::vector<ResolveUndo>& entries, std::string& out) {
    for (const ResolveUndo& entry : entries) {
        out += entry.path;
        out += '\0';
        for (const std::uint32_t mode : entry.modes) {
            out += fmt::format("{:o}", mode);
            out += '\0';
        }
        for (std::size_t s = 0; s < 3; ++s) {
            if (entry.modes[s] != 0) {
                out.append(reinterpret_cast<const char*>(entry.ids[s].id), hash_size);
            }
        }
    }
}

}  // namespace

std::size_t IndexFile::lower_bound(std::string_view path) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), path,
                                     [&](const IndexEntry& entry, std::string_view p) { return this->path(entry) < p; });
    return static_cast<std::size_t>(it - m_entries.begin());
}

std::optional<std::size_t> IndexFile::find(std::string_view path, int stage) const {
    for (std::size_t i = lower_bound(path); i < m_entries.size() && this->path(i) == path; ++i) {
        if (m_entries[i].stage() == stage) {
            return i;
        }
    }
    return std::nullopt;
}

void IndexFile::apply(std::vector<EntryChange> changes) {
    std::sort(changes.begin(), changes.end(), [](const EntryChange& a, const EntryChange& b) { return a.path < b.path; });
    std::vector<IndexEntry> result;
    result.reserve(m_entries.size() + changes.size());
    // The stages of a conflict that a change resolves, which git keeps for `git checkout -m`.
    std::vector<const IndexEntry*> resolved;
    // Paths whose conflict comes back: resolved no more.
    std::vector<std::string> unresolved;
    std::size_t i = 0;
    for (const EntryChange& change : changes) {
        for (; i < m_entries.size() && path(i) < change.path; ++i) {
            result.push_back(m_entries[i]);
        }
        // Every stage at the path goes; a stage-0 entry takes the shared slot of the one it replaces.
        std::uint32_t shared_position = 0;
        bool existed = false;
        const bool restores_conflict = !change.conflict.empty();
        for (; i < m_entries.size() && path(i) == change.path; ++i) {
            existed = true;
            if (m_entries[i].stage() == 0) {
                shared_position = m_entries[i].shared_position;
            } else if (!restores_conflict) {
                resolved.push_back(&m_entries[i]);
            }
        }
        m_cache_tree.invalidate(change.path);
        if (m_untracked && existed != (change.entry.has_value() || restores_conflict)) {
            m_untracked->invalidate(change.path);
        }
        if (restores_conflict) {
            const auto offset = static_cast<std::uint32_t>(m_paths.size());
            m_paths += change.path;
            m_paths.push_back('\0');
            for (const StageEntry& stage : change.conflict) {
                IndexEntry entry;
                entry.mode = stage.mode;
                entry.id = stage.id;
                entry.path_offset = offset;
                entry.path_size = static_cast<std::uint32_t>(change.path.size());
                entry.flags = static_cast<std::uint16_t>(std::min<std::size_t>(change.path.size(), IndexEntry::name_mask) |
                                                         ((stage.stage & 3) << 12));
                entry.differs_from_shared = true;
                result.push_back(entry);
            }
            unresolved.push_back(change.path);
            continue;
        }
        if (!change.entry) {
            continue;
        }
        IndexEntry entry;
        entry.stat = change.entry->stat;
        entry.mode = change.entry->mode;
        entry.id = change.entry->id;
        entry.path_offset = static_cast<std::uint32_t>(m_paths.size());
        entry.path_size = static_cast<std::uint32_t>(change.path.size());
        entry.flags = static_cast<std::uint16_t>(std::min<std::size_t>(change.path.size(), IndexEntry::name_mask));
        if (change.entry->skip_worktree) {
            entry.flags |= IndexEntry::extended;
            entry.flags_extended = IndexEntry::skip_worktree;
        }
        if (change.entry->assume_valid) {
            entry.flags |= IndexEntry::assume_valid;
        }
        entry.shared_position = shared_position;
        entry.differs_from_shared = true;
        entry.up_to_date = change.entry->up_to_date;
        // Stat data just taken from the file: the monitor reports any later change, so git
        // vouches for such an entry, and so do we.
        entry.fsmonitor_valid = m_fsmonitor.has_value() && entry.up_to_date;
        m_paths += change.path;
        m_paths.push_back('\0');
        result.push_back(entry);
    }
    result.insert(result.end(), m_entries.begin() + static_cast<std::ptrdiff_t>(i), m_entries.end());
    if (!resolved.empty()) {
        record_resolve_undo(resolved);
    }
    m_entries = std::move(result);
    if (!unresolved.empty()) {
        forget_resolve_undo(unresolved);
    }
}

void IndexFile::forget_resolve_undo(std::span<const std::string> paths) {
    if (!m_has_resolve_undo) {
        return;
    }
    std::vector<ResolveUndo> entries = parse_resolve_undo(m_resolve_undo).value_or(std::vector<ResolveUndo>());
    const auto before = entries.size();
    std::erase_if(entries, [&](const ResolveUndo& entry) { return std::ranges::find(paths, entry.path) != paths.end(); });
    if (entries.size() == before) {
        return;
    }
    m_resolve_undo.clear();
    write_resolve_undo(entries, m_resolve_undo);
    // git drops the extension once nothing is left in it.
    m_has_resolve_undo = !entries.empty();
}

void IndexFile::record_resolve_undo(std::span<const IndexEntry* const> stages) {
    // As git records them: each stage that goes replaces what the path's data had for that stage
    // and keeps the others. Data that cannot be read count as none, as git reads them.
    std::vector<ResolveUndo> entries;
    if (m_has_resolve_undo) {
        entries = parse_resolve_undo(m_resolve_undo).value_or(std::vector<ResolveUndo>());
    }
    for (const IndexEntry* stage : stages) {
        const std::string_view name = path(*stage);
        auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const ResolveUndo& entry, std::string_view p) { return entry.path < p; });
        if (at == entries.end() || at->path != name) {
            at = entries.insert(at, ResolveUndo{std::string(name), {}, {}});
        }
        const auto s = static_cast<std::size_t>(stage->stage() - 1);
        at->modes[s] = stage->mode;
        at->ids[s] = stage->id;
    }
    m_resolve_undo.clear();
    write_resolve_undo(entries, m_resolve_undo);
    m_has_resolve_undo = true;
}

void IndexFile::refresh(std::size_t position, const IndexStat& stat) {
    IndexEntry& entry = m_entries[position];
    entry.stat = stat;
    entry.up_to_date = true;
    entry.differs_from_shared = true;
}

std::optional<std::string> IndexFile::fsmonitor_token() const {
    if (!m_fsmonitor) {
        return std::nullopt;
    }
    if (m_fsmonitor->version == 1 && m_fsmonitor->token.size() == 8) {
        return std::to_string(load_be64(reinterpret_cast<const unsigned char*>(m_fsmonitor->token.data())));
    }
    return m_fsmonitor->token;
}

void IndexFile::set_fsmonitor_token(std::string token) { m_fsmonitor = FsmonitorData{2, std::move(token)}; }

void IndexFile::invalidate_untracked(std::string_view path) {
    if (m_untracked) {
        m_untracked->invalidate(path);
    }
}

util::Result<std::string> IndexFile::serialize(const IndexWriteOptions& options) const {
    return serialize_file(options, false);
}

util::Result<std::string> IndexFile::serialize_file(const IndexWriteOptions& options, bool shared_file) const {
    // A shared index holds every entry and nothing else, under a name that is its checksum.
    const bool split = !shared_file && m_shared && options.split;
    const bool extensions = !shared_file;

    // Entries that may be racily clean lose their size, so that git compares their content
    // instead of trusting stat data recorded in the same second as the file was last written.
    // Entries whose content was found equal (refresh, or fresh entries) keep theirs, as git keeps
    // them after its own content check; and so do entries whose stat data nobody consults
    // (skip-worktree and assume-unchanged ones are taken as they are recorded).
    const auto racy = [&](const IndexEntry& entry) {
        return !entry.up_to_date && entry.mode != GIT_FILEMODE_COMMIT && !entry.is_sparse_directory() &&
               !entry.is_skip_worktree() && (entry.flags & IndexEntry::assume_valid) == 0 && m_mtime.tv_sec != 0 &&
               entry.stat.mtime_seconds >= static_cast<std::uint32_t>(m_mtime.tv_sec);
    };

    // What goes into this file: all entries, or for a split index the replacements of shared
    // entries (in the shared order, without their paths) followed by the entries of our own.
    struct Written {
        const IndexEntry* entry;
        bool strip_path;
    };
    std::vector<Written> written;
    std::vector<bool> deleted;
    std::vector<bool> replaced;
    if (split) {
        std::vector<const IndexEntry*> by_shared(m_shared->entry_count, nullptr);
        for (const IndexEntry& entry : m_entries) {
            if (entry.shared_position != 0) {
                by_shared[entry.shared_position - 1] = &entry;
            }
        }
        deleted.assign(by_shared.size(), false);
        replaced.assign(by_shared.size(), false);
        for (std::size_t s = 0; s < by_shared.size(); ++s) {
            const IndexEntry* entry = by_shared[s];
            if (entry == nullptr) {
                deleted[s] = true;
            } else if (entry->differs_from_shared || racy(*entry)) {
                replaced[s] = true;
                written.push_back({entry, true});
            }
        }
        for (const IndexEntry& entry : m_entries) {
            if (entry.shared_position == 0) {
                written.push_back({&entry, false});
            }
        }
    } else {
        written.reserve(m_entries.size());
        for (const IndexEntry& entry : m_entries) {
            written.push_back({&entry, false});
        }
    }

    // As git does, an entry carries the extended word only when it has an extended flag set, and
    // a file holding such an entry is of version 3 at least: a split index's own file read as
    // version 2 may have to hold an intent-to-add entry its shared index held, and a new shared
    // index every entry.
    const auto has_extended = [](const IndexEntry& entry) {
        return (entry.flags & IndexEntry::extended) != 0 && entry.flags_extended != 0;
    };
    std::uint32_t version = m_version;
    if (version < 3 && std::any_of(written.begin(), written.end(), [&](const Written& w) { return has_extended(*w.entry); })) {
        version = 3;
    }

    std::string out;
    out.reserve(written.size() * 96 + 4096);
    out.append("DIRC", 4);
    char word[8];
    store_be32(word, version);
    out.append(word, 4);
    store_be32(word, static_cast<std::uint32_t>(written.size()));
    out.append(word, 4);

    std::size_t block_size = 0;
    if (extensions && options.offset_table_blocks > 1) {
        const std::size_t blocks = std::min<std::size_t>(options.offset_table_blocks, written.size());
        if (blocks > 1) {
            block_size = (written.size() + blocks - 1) / blocks;
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> table;  // offset, count
    std::string_view previous;
    for (std::size_t i = 0; i < written.size(); ++i) {
        bool block_start = false;
        if (block_size != 0 && i % block_size == 0) {
            table.emplace_back(static_cast<std::uint32_t>(out.size()), 0);
            block_start = true;
        }
        if (block_size != 0) {
            ++table.back().second;
        }
        const IndexEntry& entry = *written[i].entry;
        const std::string_view name = written[i].strip_path ? std::string_view() : path(entry);
        const std::size_t start = out.size();
        char fixed[64];
        store_be32(fixed, entry.stat.ctime_seconds);
        store_be32(fixed + 4, entry.stat.ctime_nanoseconds);
        store_be32(fixed + 8, entry.stat.mtime_seconds);
        store_be32(fixed + 12, entry.stat.mtime_nanoseconds);
        store_be32(fixed + 16, entry.stat.dev);
        store_be32(fixed + 20, entry.stat.ino);
        store_be32(fixed + 24, entry.mode);
        store_be32(fixed + 28, entry.stat.uid);
        store_be32(fixed + 32, entry.stat.gid);
        store_be32(fixed + 36, racy(entry) ? 0 : entry.stat.size);
        std::memcpy(fixed + 40, entry.id.id, hash_size);
        const bool extended = has_extended(entry);
        const auto flags = static_cast<std::uint16_t>(
            (entry.flags & ~(IndexEntry::name_mask | IndexEntry::extended)) | (extended ? IndexEntry::extended : 0) |
            std::min<std::size_t>(name.size(), IndexEntry::name_mask));
        store_be16(fixed + 60, flags);
        std::size_t fixed_size = 62;
        if (extended) {
            store_be16(fixed + 62, entry.flags_extended);
            fixed_size = 64;
        }
        out.append(fixed, fixed_size);
        if (version == 4) {
            // A block's first path shares nothing with the one before, so that its block can be
            // read on its own; a reader going through every block still strips it all.
            std::size_t common = 0;
            const std::size_t limit = block_start ? 0 : std::min(previous.size(), name.size());
            while (common < limit && previous[common] == name[common]) {
                ++common;
            }
            varint::encode(previous.size() - common, out);
            out.append(name.substr(common));
            out.push_back('\0');
        } else {
            out.append(name);
            const std::size_t size = (fixed_size + name.size() + 8) & ~std::size_t{7};
            out.append(size - (out.size() - start), '\0');
        }
        previous = name;
    }

    const auto entries_end = static_cast<std::uint32_t>(out.size());
    Sha1 headers;
    std::string body;
    if (table.size() > 1) {
        body.clear();
        store_be32(word, 1);
        body.append(word, 4);
        for (const auto& [offset, count] : table) {
            store_be32(word, offset);
            store_be32(word + 4, count);
            body.append(word, 8);
        }
        append_extension(out, "IEOT", body, headers);
    }
    if (split) {
        body.assign(reinterpret_cast<const char*>(m_shared->id.id), hash_size);
        write_bitmap_with_highest_bit(deleted, body);
        write_bitmap_with_highest_bit(replaced, body);
        append_extension(out, "link", body, headers);
    }
    if (extensions && !m_cache_tree.empty()) {
        body.clear();
        m_cache_tree.serialize(body);
        append_extension(out, "TREE", body, headers);
    }
    if (extensions && m_has_resolve_undo) {
        append_extension(out, "REUC", m_resolve_undo, headers);
    }
    if (extensions && m_untracked && options.keep_untracked) {
        body.clear();
        m_untracked->serialize(body);
        append_extension(out, "UNTR", body, headers);
    }
    if (extensions && m_fsmonitor && options.keep_fsmonitor) {
        body.clear();
        store_be32(word, m_fsmonitor->version);
        body.append(word, 4);
        body.append(m_fsmonitor->token);
        if (m_fsmonitor->version == 2) {
            body.push_back('\0');
        }
        std::vector<bool> dirty(m_entries.size());
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            dirty[i] = !m_entries[i].fsmonitor_valid;
        }
        std::string bitmap;
        write_bitmap_with_highest_bit(std::move(dirty), bitmap);
        store_be32(word, static_cast<std::uint32_t>(bitmap.size()));
        body.append(word, 4);
        body.append(bitmap);
        append_extension(out, "FSMN", body, headers);
    }
    if (extensions && m_sparse) {
        append_extension(out, "sdir", {}, headers);
    }
    if (extensions && options.record_end_of_entries) {
        body.clear();
        store_be32(word, entries_end);
        body.append(word, 4);
        const git_oid digest = headers.finish();
        body.append(reinterpret_cast<const char*>(digest.id), hash_size);
        Sha1 unused;
        append_extension(out, "EOIE", body, unused);
    }

    if (options.skip_hash && !shared_file) {
        out.append(hash_size, '\0');
    } else {
        Sha1 checksum;
        checksum.update(out);
        const git_oid digest = checksum.finish();
        out.append(reinterpret_cast<const char*>(digest.id), hash_size);
    }
    return out;
}

bool IndexFile::needs_new_shared_index(const IndexWriteOptions& options) const {
    if (!m_shared || !options.split || options.split_max_percent_change == 100) {
        return false;
    }
    // Counted as git counts them: the entries the shared index does not hold at all.
    const auto own = static_cast<std::uint64_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const IndexEntry& e) { return e.shared_position == 0; }));
    return options.split_max_percent_change == 0 ||
           static_cast<std::uint64_t>(m_entries.size()) * options.split_max_percent_change < own * 100;
}

util::Result<void> IndexFile::write_new_shared_index(const IndexWriteOptions& options) {
    auto bytes = serialize_file(options, true);
    if (!bytes) {
        return util::fail(bytes.error());
    }
    git_oid id{};
    std::memcpy(id.id, bytes->data() + bytes->size() - hash_size, hash_size);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    const std::filesystem::path file = m_shared->file.parent_path() / (std::string("sharedindex.") + hex);
    // In place before the index that names it; the old shared indexes are left to git's expiry.
    auto shared = util::AtomicFile::create(file, 0666, util::Permissions::UnderUmask);
    if (!shared) {
        return util::fail(shared.error());
    }
    if (auto written = shared->write(*bytes); !written) {
        return util::fail(written.error());
    }
    if (options.sync) {
        if (auto synced = shared->sync(); !synced) {
            return util::fail(synced.error());
        }
    }
    if (auto committed = shared->commit(); !committed) {
        return util::fail(committed.error());
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        m_entries[i].shared_position = static_cast<std::uint32_t>(i + 1);
        m_entries[i].differs_from_shared = false;
    }
    m_shared = SharedIndex{id, static_cast<std::uint32_t>(m_entries.size()), file};
    return {};
}

util::Result<void> IndexFile::write(LockFile lock, const IndexWriteOptions& options) {
    // git writes a new shared index once the split index's own entries grow past
    // splitIndex.maxPercentChange of all entries, so that the split index stays small.
    if (needs_new_shared_index(options)) {
        if (auto shared = write_new_shared_index(options); !shared) {
            return util::fail(shared.error());
        }
    }
    auto bytes = serialize(options);
    if (!bytes) {
        return util::fail(bytes.error());
    }
    if (auto written = lock.write(*bytes); !written) {
        return util::fail(written.error());
    }
    if (auto committed = lock.commit(options.sync ? LockFile::Sync::Yes : LockFile::Sync::No); !committed) {
        return util::fail(committed.error());
    }
    if (m_shared && options.split) {
        // git expires shared indexes that no split index has used for a while (by their
        // modification time); ours is in use again.
        ::utimensat(AT_FDCWD, m_shared->file.c_str(), nullptr, 0);
    }
    return {};
}

}  // namespace git
