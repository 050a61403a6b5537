#include "selection/worktree_scan.hpp"

#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/fsmonitor.hpp"
#include "git/owners.hpp"
#include "git/index/sha1.hpp"
#include "sys/files.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace selection {
namespace {

// Below this many entries per thread, starting threads costs more than it saves.
constexpr std::size_t kMinSlice = 2048;
constexpr unsigned kMaxThreads = 8;
// Reading and hashing a file costs far more than a stat: threads pay off much sooner.
constexpr std::size_t kMinHashSlice = 32;

unsigned thread_count(std::size_t count, std::size_t min_slice = kMinSlice) {
    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t useful = std::max<std::size_t>(1, count / min_slice);
    return static_cast<unsigned>(std::min<std::size_t>({hardware, kMaxThreads, useful}));
}

bool is_missing(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

// What the file-system pass found for one entry.
struct Pending {
    enum class Kind : std::uint8_t { Deleted, TypeChanged, Modified, NeedsHash, Failed };
    std::size_t position = 0;
    Kind kind = Kind::NeedsHash;
    std::uint32_t worktree_mode = 0;
    bool link_on_disk = false;
    int error_number = 0;
    git::IndexStat stat;  // NeedsHash: what the file's stat data were when it was looked at
};

// Walks one slice of the index. Only the file system is touched here, never libgit2.
//
// Files are looked up relative to an open descriptor of their directory (DirectoryStack): a file
// reached through a linked directory is not the tracked file, and git reports the tracked path
// as deleted.
class SliceScanner {
public:
    SliceScanner(int root_fd, const git::StatOptions& options, const timespec& index_mtime, bool trust_monitor)
        : m_dirs(root_fd), m_options(options), m_index_mtime(index_mtime), m_trust_monitor(trust_monitor) {}

    void scan(const git::IndexFile& index, std::size_t begin, std::size_t end, std::vector<Pending>& out) {
        for (std::size_t i = begin; i < end; ++i) {
            const git::IndexEntry& entry = index[i];
            // Like git: skip-worktree and assume-unchanged entries are taken as they are recorded.
            if (entry.stage() != 0 || git::is_gitlink(entry.mode) || entry.is_skip_worktree() ||
                (entry.flags & git::IndexEntry::assume_valid) != 0) {
                continue;
            }
            // Like git: what the monitor vouches for is taken as clean without a look, even if
            // it changed behind the monitor's back.
            if (m_trust_monitor && entry.fsmonitor_valid) {
                continue;
            }
            look_at(index, i, out);
        }
    }

    // Whether scan() took the entry at `position` on trust, without looking at its file.
    bool took_on_trust(const git::IndexEntry& entry) const {
        return entry.stage() == 0 && !git::is_gitlink(entry.mode) && !entry.is_skip_worktree() &&
               ((entry.flags & git::IndexEntry::assume_valid) != 0 || (m_trust_monitor && entry.fsmonitor_valid));
    }

    void look_at(const git::IndexFile& index, std::size_t i, std::vector<Pending>& out) {
        Pending p;
        p.position = i;
        if (classify(index[i], index.path(i), p)) {
            out.push_back(p);
        }
    }

private:
    // Fills `p`; false when the entry is clean.
    bool classify(const git::IndexEntry& entry, std::string_view path, Pending& p) {
        struct stat st {};
        const int error_number = m_dirs.lstat(path, st);
        if (error_number != 0) {
            if (is_missing(error_number) || error_number == ELOOP) {
                p.kind = Pending::Kind::Deleted;
            } else {
                p.kind = Pending::Kind::Failed;
                p.error_number = error_number;
            }
            return true;
        }
        if (S_ISDIR(st.st_mode)) {
            p.kind = Pending::Kind::Deleted;  // a directory where the file was
            return true;
        }

        const bool entry_is_link = git::is_link(entry.mode);
        p.link_on_disk = S_ISLNK(st.st_mode);
        if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
            p.worktree_mode = git::mode_from_stat(st, entry.mode, m_options);
        }
        const bool same_type = entry_is_link ? (S_ISLNK(st.st_mode) || (!m_options.symlinks && S_ISREG(st.st_mode)))
                                             : S_ISREG(st.st_mode);
        if (!same_type) {
            if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
                p.worktree_mode = 0;  // a fifo, socket or device is no file git can store
            }
            p.kind = Pending::Kind::TypeChanged;
            return true;
        }
        if (entry.is_intent_to_add()) {
            p.kind = Pending::Kind::Modified;
            return true;
        }
        if (!entry_is_link && m_options.file_mode && ((entry.mode ^ st.st_mode) & S_IXUSR) != 0) {
            p.kind = Pending::Kind::Modified;
            return true;
        }
        if (git::stat_matches(entry, st, m_options) && !git::is_racily_clean(entry, m_index_mtime)) {
            return false;
        }
        p.kind = Pending::Kind::NeedsHash;
        p.stat = git::index_stat(st);
        return true;
    }

    DirectoryStack m_dirs;
    const git::StatOptions& m_options;
    const timespec m_index_mtime;
    const bool m_trust_monitor;
};

// The blob id of `content`, as git names it.
git_oid blob_id(git::Sha1& sha1, std::string_view content) {
    sha1.update(fmt::format("blob {}", content.size()));
    sha1.update(std::string_view("\0", 1));
    sha1.update(content);
    return sha1.finish();
}

// Hashes the working-tree file of an entry exactly as it is, without the library: the target of
// a link, or the bytes of a file that no conversion applies to. Safe on any thread.
util::Result<git_oid> hash_plain(git::Sha1& sha1, const std::string& full, std::string_view path, bool link_on_disk,
                                 std::string& buffer) {
    if (link_on_disk) {
        buffer.resize(256);
        for (;;) {
            const ssize_t n = ::readlink(full.c_str(), buffer.data(), buffer.size());
            if (n < 0) {
                return util::fail(util::system_error(fmt::format("readlink failed for {}", path), errno));
            }
            if (static_cast<std::size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<std::size_t>(n));
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
        return blob_id(sha1, buffer);
    }
    const util::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return util::fail(util::system_error(fmt::format("failed to open {}", path), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return util::fail(util::system_error(fmt::format("failed to stat {}", path), errno));
    }
    buffer.clear();
    buffer.resize(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) {
            buffer.resize(buffer.size() + 4096);  // it grew since fstat: read on to its end
        }
        const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return util::fail(util::system_error(fmt::format("failed to read {}", path), errno));
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    buffer.resize(filled);
    return blob_id(sha1, buffer);
}

// Hashes a file through the repository's to-git conversion. The calling thread's only.
util::Result<git_oid> hash_converted(git_repository* repo, std::string_view path) {
    git_oid id{};
    const std::string c_path(path);
    if (const int rc = git_repository_hashfile(&id, repo, c_path.c_str(), GIT_OBJECT_BLOB, nullptr); rc < 0) {
        return util::fail(git::call_failed(fmt::format("failed to hash {}", path), rc));
    }
    return id;
}

}  // namespace

struct WorktreeComparison::State {
    git_repository* repo = nullptr;
    git::IndexFile* index = nullptr;
    std::string root;  // the working tree with a trailing '/'
    util::UniqueFd root_fd;
    git::StatOptions options;
    timespec index_mtime{};
    std::vector<std::vector<Pending>> slices;
    std::vector<std::thread> threads;
    std::size_t refreshed = 0;
    git::fsmonitor::Refresh monitor;
    std::vector<std::size_t> restatted;  // entries found clean whose stat data changed
    bool monitor_bits_set = false;       // entries found clean got the valid bit

    // Workers point into this state, so it never goes away before they are done.
    ~State() { join(); }

    void join() {
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
};

WorktreeComparison::WorktreeComparison(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WorktreeComparison::WorktreeComparison(WorktreeComparison&&) noexcept = default;
WorktreeComparison& WorktreeComparison::operator=(WorktreeComparison&&) noexcept = default;

WorktreeComparison::~WorktreeComparison() = default;

util::Result<WorktreeComparison> WorktreeComparison::start(git_repository* repo, git::IndexFile& index,
                                                           const std::filesystem::path& work_dir) {
    auto state = std::make_unique<State>();
    state->repo = repo;
    state->index = &index;
    state->root = work_dir.string();
    if (state->root.empty() || state->root.back() != '/') {
        state->root.push_back('/');
    }
    auto options = git::read_stat_options(repo);
    if (!options) {
        return util::fail(options.error());
    }
    state->options = *options;
    // Racy entries are judged against the time the index file was written.
    state->index_mtime = index.mtime();
    // What the monitor reports decides which entries need a look at all.
    auto monitor = git::fsmonitor::refresh(repo, index, work_dir);
    if (!monitor) {
        return util::fail(monitor.error());
    }
    state->monitor = *monitor;

    state->root_fd.reset(::open(state->root.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!state->root_fd) {
        return util::fail(util::system_error(fmt::format("failed to open {}", state->root), errno));
    }

    const std::size_t count = index.size();
    const unsigned threads = thread_count(count);
    state->slices.resize(threads);
    const std::size_t per_slice = (count + threads - 1) / threads;
    State* s = state.get();
    auto work = [s, per_slice, count](unsigned k) {
        const std::size_t begin = std::min(count, k * per_slice);
        const std::size_t end = std::min(count, begin + per_slice);
        SliceScanner scanner(s->root_fd.get(), s->options, s->index_mtime, s->monitor.active);
        scanner.scan(*s->index, begin, end, s->slices[k]);
    };
    for (unsigned k = 0; k < threads; ++k) {
        if (threads == 1) {
            work(k);
            continue;
        }
        try {
            state->threads.emplace_back(work, k);
        } catch (const std::system_error&) {
            work(k);  // no thread to be had: do this slice here
        }
    }
    return WorktreeComparison(std::move(state));
}

std::size_t WorktreeComparison::refreshed() const { return m_state->refreshed; }

bool WorktreeComparison::index_changed() const {
    return m_state->refreshed != 0 || m_state->monitor.index_changed || m_state->monitor_bits_set;
}

util::Result<std::vector<WorktreeDifference>> WorktreeComparison::finish(std::span<const std::size_t> look_anyway) {
    State& s = *m_state;
    s.join();
    git::IndexFile& index = *s.index;
    // Entries a bit vouches for, looked at all the same: the scan passed them by.
    if (!look_anyway.empty()) {
        SliceScanner scanner(s.root_fd.get(), s.options, s.index_mtime, s.monitor.active);
        std::vector<Pending>& extra = s.slices.emplace_back();
        for (const std::size_t position : look_anyway) {
            if (position < index.size() && scanner.took_on_trust(index[position])) {
                scanner.look_at(index, position, extra);
            }
        }
    }

    std::vector<WorktreeDifference> out;
    auto add = [&](std::size_t position, WorktreeState state, std::uint32_t mode) {
        out.push_back(WorktreeDifference{position, &index[position], index.path(position), state, mode});
    };

    std::vector<const Pending*> candidates;
    for (const auto& slice : s.slices) {
        for (const Pending& p : slice) {
            switch (p.kind) {
            case Pending::Kind::Deleted:
                add(p.position, WorktreeState::Deleted, 0);
                break;
            case Pending::Kind::TypeChanged:
                add(p.position, WorktreeState::TypeChanged, p.worktree_mode);
                break;
            case Pending::Kind::Modified:
                add(p.position, WorktreeState::Modified, p.worktree_mode);
                break;
            case Pending::Kind::Failed:
                return util::fail(
                    util::system_error(fmt::format("failed to stat {}", index.path(p.position)), p.error_number));
            case Pending::Kind::NeedsHash:
                candidates.push_back(&p);
                break;
            }
        }
    }

    // Which candidates go through the library's conversion: none when nothing in the repository
    // converts (the common case, decided once), else those whose attributes say so. Links never do.
    std::vector<char> converted(candidates.size(), 0);
    if (!candidates.empty()) {
        auto any = git::may_convert_any(s.repo, index, std::filesystem::path(s.root));
        if (!any) {
            return util::fail(any.error());
        }
        for (std::size_t c = 0; *any && c < candidates.size(); ++c) {
            const Pending& p = *candidates[c];
            if (p.link_on_disk || git::is_link(index[p.position].mode)) {
                continue;
            }
            auto converts = git::has_conversion(s.repo, index.path(p.position));
            if (!converts) {
                return util::fail(converts.error());
            }
            converted[c] = *converts ? 1 : 0;
        }
    }

    // Hash: the plain files on worker threads, the converted ones here.
    struct Hashed {
        git_oid id{};
        std::optional<util::Error> error;
    };
    std::vector<Hashed> hashed(candidates.size());
    for_each_slice(candidates.size(), [&](std::size_t begin, std::size_t end) {
        git::Sha1 sha1;
        std::string buffer;
        std::string full;
        for (std::size_t c = begin; c < end; ++c) {
            if (converted[c] != 0) {
                continue;
            }
            const Pending& p = *candidates[c];
            full.assign(s.root).append(index.path(p.position));
            auto id = hash_plain(sha1, full, index.path(p.position), p.link_on_disk, buffer);
            if (id) {
                hashed[c].id = *id;
            } else {
                hashed[c].error = id.error();
            }
        }
    }, kMinHashSlice);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (converted[c] == 0) {
            continue;
        }
        auto id = hash_converted(s.repo, index.path(candidates[c]->position));
        if (id) {
            hashed[c].id = *id;
        } else {
            hashed[c].error = id.error();
        }
    }

    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const Pending& p = *candidates[c];
        const git::IndexEntry& entry = index[p.position];
        if (hashed[c].error) {
            // The file may have gone since it was looked at; that is a deletion.
            struct stat st {};
            const std::string full = s.root + std::string(index.path(p.position));
            if (::lstat(full.c_str(), &st) != 0 && is_missing(errno)) {
                add(p.position, WorktreeState::Deleted, 0);
                continue;
            }
            return util::fail(*hashed[c].error);
        }
        if (git_oid_equal(&hashed[c].id, &entry.id) == 0) {
            add(p.position, WorktreeState::Modified, p.worktree_mode);
            continue;
        }
        // Unchanged content: what git records so that the next look needs no hashing. git
        // replaces such an entry, and a replaced entry loses the monitor's valid bit until a
        // later look finds its stat data matching.
        if (!(entry.stat == p.stat)) {
            s.restatted.push_back(p.position);
        }
        index.refresh(p.position, p.stat);
        ++s.refreshed;
    }

    // Unmerged paths: one difference per path, named by its first stage; no file of theirs is
    // there when it would be reached through a link.
    DirectoryStack dirs(s.root_fd.get());
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i].stage() == 0) {
            continue;
        }
        const std::string_view path = index.path(i);
        std::uint32_t mode = 0;
        struct stat st {};
        if (dirs.lstat(path, st) == 0 && (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))) {
            mode = git::mode_from_stat(st, 0, s.options);
        }
        add(i, WorktreeState::Conflicted, mode);
        while (i + 1 < index.size() && path == index.path(i + 1)) {
            ++i;
        }
    }

    std::sort(out.begin(), out.end(), [](const WorktreeDifference& a, const WorktreeDifference& b) {
        return a.position < b.position;
    });
    if (s.monitor.active) {
        std::sort(s.restatted.begin(), s.restatted.end());
        mark_clean_entries(out);
    }
    return out;
}

void WorktreeComparison::mark_clean_entries(const std::vector<WorktreeDifference>& differences) {
    // Every entry that was looked at and found clean with the stat data it had gets the valid
    // bit, as git gives it; the monitor reports any later change.
    State& s = *m_state;
    git::IndexFile& index = *s.index;
    auto next = differences.begin();
    auto restatted = s.restatted.begin();
    for (std::size_t i = 0; i < index.size(); ++i) {
        while (next != differences.end() && next->position < i) {
            ++next;
        }
        if (next != differences.end() && next->position == i) {
            continue;
        }
        while (restatted != s.restatted.end() && *restatted < i) {
            ++restatted;
        }
        if (restatted != s.restatted.end() && *restatted == i) {
            continue;
        }
        const git::IndexEntry& entry = index[i];
        if (entry.fsmonitor_valid || entry.stage() != 0 || !git::fsmonitor::may_be_valid(entry) ||
            entry.is_skip_worktree() || (entry.flags & git::IndexEntry::assume_valid) != 0) {
            continue;
        }
        index.set_fsmonitor_valid(i, true);
        s.monitor_bits_set = true;
    }
}

void for_each_slice(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn,
                    std::size_t min_slice) {
    const unsigned threads = thread_count(count, std::max<std::size_t>(1, min_slice));
    if (threads <= 1) {
        fn(0, count);
        return;
    }
    const std::size_t per_slice = (count + threads - 1) / threads;
    std::vector<std::thread> workers;
    for (unsigned k = 1; k < threads; ++k) {
        const std::size_t begin = std::min(count, k * per_slice);
        const std::size_t end = std::min(count, begin + per_slice);
        try {
            workers.emplace_back(fn, begin, end);
        } catch (const std::system_error&) {
            fn(begin, end);
        }
    }
    fn(0, std::min(count, per_slice));
    for (auto& worker : workers) {
        worker.join();
    }
}

util::Result<util::UniqueFd> open_root(const std::filesystem::path& work_dir) {
    util::UniqueFd fd(::open(work_dir.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return util::fail(util::system_error(fmt::format("failed to open {}", work_dir.string()), errno));
    }
    return fd;
}

}  // namespace selection
