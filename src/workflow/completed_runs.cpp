/*
 * Keeps the list of completed backup ids, one hex id per line, in the file frondelle/completed
 * inside the git directory. mark_completed and unmark_completed each read the whole list, change
 * it, and write it back in full. drop_completed_backups removes the listed ids that are still on
 * the stash and then rewrites the list with only the entries it failed to drop.
 */
#include "workflow/completed_runs.hpp"

#include "util/io.hpp"
#include "workflow/backup.hpp"
#include "workflow/backup_entry.hpp"

#include <unistd.h>

#include <cerrno>

namespace workflow {
namespace {

namespace fs = std::filesystem;

fs::path list_path(const fs::path& git_dir) {
    return git_dir / "frondelle" / "completed";
}

// Replaces the list with `ids`; an empty list is no file at all.
util::Result<void> write_list(const fs::path& git_dir, const std::set<std::string>& ids) {
    const fs::path path = list_path(git_dir);
    // An empty list is written as no file, so a list file that is already gone (ENOENT) is not an
    // error.
    if (ids.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return util::fail(util::system_error("failed to remove " + path.string(), errno));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::string text;
    for (const auto& id : ids) {
        text += id + "\n";
    }
    // The file is created with mode 0666 reduced by the umask; nothing replaces the old list until
    // commit().
    auto file = util::AtomicFile::create(path, 0666, util::Permissions::UnderUmask);
    if (!file) {
        return util::fail(file.error());
    }
    if (auto written = file->write(text); !written) {
        return util::fail(written.error());
    }
    return file->commit();
}

}  // namespace

// A missing or unreadable list gives an empty set. Empty lines are skipped, and a last line
// without a line feed still counts.
std::set<std::string> completed_backups(const fs::path& git_dir) {
    std::set<std::string> ids;
    auto text = util::read_file(list_path(git_dir));
    if (!text) {
        return ids;
    }
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        if (end > start) {
            ids.insert(text->substr(start, end - start));
        }
        start = end + 1;
    }
    return ids;
}

util::Result<void> mark_completed(const fs::path& git_dir, const git_oid& id) {
    auto ids = completed_backups(git_dir);
    // git_oid_tostr_s gives the hex form, which matches what completed_backups reads back.
    ids.insert(git_oid_tostr_s(&id));
    return write_list(git_dir, ids);
}

void unmark_completed(const fs::path& git_dir, const git_oid& id) {
    auto ids = completed_backups(git_dir);
    if (ids.erase(git_oid_tostr_s(&id)) > 0) {
        (void)write_list(git_dir, ids);  // left listed, it is only dropped again later
    }
}

// If the stash cannot be listed, the list stays untouched.
void drop_completed_backups(git_repository* repo, const RunLock& run_lock) {
    const fs::path git_dir = git_repository_path(repo);
    const auto listed = completed_backups(git_dir);
    if (listed.empty()) {
        return;
    }
    auto entries = stash_entries(repo);
    if (!entries) {
        return;
    }
    std::set<std::string> kept;
    for (const auto& entry : *entries) {
        const std::string id = git_oid_tostr_s(&entry.id);
        // An id whose drop failed is not tried again for a later entry with the same id. Listed
        // ids no longer on the stash never reach `kept`, so they fall off the list.
        if (listed.contains(id) && !kept.contains(id) && !drop_stash_entry(repo, entry.id, run_lock)) {
            kept.insert(id);
        }
    }
    (void)write_list(git_dir, kept);
}

}  // namespace workflow
