#include "git/stat_data.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "sys/files.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace git {
namespace {

// The id of the empty blob; an entry of size 0 with any other id was "smudged" by git to force
// a content check, because its real size did not fit or its stat data were racy.
bool is_empty_blob(const git_oid& id) {
    static const git_oid empty = [] {
        git_oid oid{};
        git_oid_fromstr(&oid, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
        return oid;
    }();
    return git_oid_equal(&id, &empty) != 0;
}

// The index stores every stat field in 32 bits; git compares the truncated values.
constexpr std::uint32_t low32(auto value) { return static_cast<std::uint32_t>(value); }

}  // namespace

util::Result<StatOptions> read_stat_options(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);

    StatOptions options;
    auto trust_ctime = config_bool(config.get(), "core.trustctime", true);
    auto file_mode = config_bool(config.get(), "core.filemode", true);
    auto symlinks = config_bool(config.get(), "core.symlinks", true);
    for (auto* result : {&trust_ctime, &file_mode, &symlinks}) {
        if (!*result) {
            return util::fail(result->error());
        }
    }
    options.trust_ctime = *trust_ctime;
    options.file_mode = *file_mode;
    options.symlinks = *symlinks;

    const char* check_stat = nullptr;
    const int rc = git_config_get_string(&check_stat, config.get(), "core.checkstat");
    if (rc == 0) {
        // git accepts only "default" and "minimal"; anything else keeps the full comparison.
        options.check_stat_minimal = std::strcmp(check_stat, "minimal") == 0;
    } else if (rc != GIT_ENOTFOUND) {
        return util::fail(call_failed("failed to read core.checkStat", rc));
    }
    return options;
}

bool stat_matches(const IndexEntry& entry, const struct stat& st, const StatOptions& options) {
    // An intent-to-add entry records the empty blob for a file that has content, so its stat
    // data say nothing about whether the file equals the entry.
    if (entry.is_intent_to_add()) {
        return false;
    }

    if (is_regular_file(entry.mode)) {
        if (!S_ISREG(st.st_mode)) {
            return false;
        }
        if (options.file_mode && ((entry.mode ^ st.st_mode) & S_IXUSR) != 0) {
            return false;
        }
    } else if (is_link(entry.mode)) {
        // Without symlink support git checks links out as plain files holding the target.
        if (!S_ISLNK(st.st_mode) && (options.symlinks || !S_ISREG(st.st_mode))) {
            return false;
        }
    } else if (is_gitlink(entry.mode)) {
        // A submodule is only a directory here; its checked-out commit is not stat data.
        return S_ISDIR(st.st_mode);
    } else {
        return false;
    }

    if (entry.stat.mtime_seconds != low32(sys::mtime(st).tv_sec)) {
        return false;
    }
    if (options.trust_ctime && !options.check_stat_minimal &&
        entry.stat.ctime_seconds != low32(sys::ctime(st).tv_sec)) {
        return false;
    }
    if (!options.check_stat_minimal &&
        (entry.stat.uid != low32(st.st_uid) || entry.stat.gid != low32(st.st_gid) || entry.stat.ino != low32(st.st_ino))) {
        return false;
    }
    if (entry.stat.size != low32(st.st_size)) {
        return false;
    }
    if (entry.stat.size == 0 && !is_empty_blob(entry.id)) {
        return false;
    }
    return true;
}

bool is_racily_clean(const IndexEntry& entry, const struct timespec& index_mtime) {
    // An unknown index time (no index file) cannot make anything racy. Whole seconds, as git
    // compares them: a file written later in the index's own second may have kept its size and
    // mtime while its content changed.
    if (index_mtime.tv_sec == 0 || is_gitlink(entry.mode)) {
        return false;
    }
    return entry.stat.mtime_seconds >= low32(index_mtime.tv_sec);
}

std::uint32_t mode_from_stat(const struct stat& st, std::uint32_t index_mode, const StatOptions& options) {
    if (S_ISLNK(st.st_mode)) {
        return GIT_FILEMODE_LINK;
    }
    if (!options.symlinks && is_link(index_mode)) {
        return index_mode;  // links are checked out as plain files holding the target here
    }
    if (!options.file_mode) {
        // The executable bit on disk is not trusted: the entry's mode stays.
        if (is_regular_file(index_mode)) {
            return index_mode;
        }
        return GIT_FILEMODE_BLOB;
    }
    return (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

IndexStat index_stat(const struct stat& st) {
    IndexStat out;
    out.ctime_seconds = low32(sys::ctime(st).tv_sec);
    out.ctime_nanoseconds = low32(sys::ctime(st).tv_nsec);
    out.mtime_seconds = low32(sys::mtime(st).tv_sec);
    out.mtime_nanoseconds = low32(sys::mtime(st).tv_nsec);
    out.dev = low32(st.st_dev);
    out.ino = low32(st.st_ino);
    out.uid = low32(st.st_uid);
    out.gid = low32(st.st_gid);
    out.size = low32(st.st_size);
    return out;
}


}  // namespace git
