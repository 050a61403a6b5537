#include "workflow/restore.hpp"

#include "git/abbrev.hpp"
#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "util/checkpoint.hpp"
#include "util/unique_fd.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/file_io.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace workflow {
namespace {

util::Error checkout_error(std::string what) {
    return workflow_error(WorkflowError::Checkout, util::Error(std::move(what)));
}

// Whether `entry` can be written without destroying anything that is in no backup: a file or
// link where a parent directory belongs, or a non-empty directory at the path, may be the
// user's own, and is refused rather than removed. Only looks.
util::Result<void> check_way(const std::filesystem::path& work_dir, const CheckoutEntry& entry) {
    const std::string& path = entry.path;
    const Parents parents = examine_parents(work_dir, path);
    if (parents.kind == Parents::Kind::Blocked) {
        return util::fail(checkout_error(fmt::format("{} is in the way of {}", parents.blocker, path)));
    }
    if (parents.kind == Parents::Kind::Missing) {
        return {};  // written below a new directory
    }
    const auto target = work_dir / std::filesystem::path(path);
    struct stat st{};
    std::error_code ec;
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && entry.mode != GIT_FILEMODE_COMMIT &&
        !std::filesystem::is_empty(target, ec)) {
        return util::fail(checkout_error(fmt::format("{} is a directory that is not empty", path)));
    }
    return {};
}

// Clears the way for writing `entry` once check_way agreed: a symbolic link at the path is
// removed, so that the write never goes through a link to somewhere else, and so is an empty
// directory.
util::Result<void> clear_way(const std::filesystem::path& work_dir, const CheckoutEntry& entry) {
    const auto target = work_dir / std::filesystem::path(entry.path);
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) {
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(target.c_str()) != 0) {
            return util::fail(workflow_error(WorkflowError::Checkout,
                                             util::system_error(fmt::format("unlink {}", entry.path), errno)));
        }
    } else if (S_ISDIR(st.st_mode) && entry.mode != GIT_FILEMODE_COMMIT) {
        if (::rmdir(target.c_str()) != 0) {
            return util::fail(checkout_error(fmt::format("{} is a directory that is not empty", entry.path)));
        }
    }
    return {};
}

// Writes one entry the way a checkout does: the blob through the to-worktree conversion
// (smudge drivers, line endings) into a new file with the entry's executable bit under the
// umask, renamed over whatever file was there; a link as a link; a submodule as its directory.
// libgit2's own checkout would do the same, but it compares the whole working tree with the
// entries first, which on a large repository costs far more than writing a few files.
util::Result<void> write_entry(git_repository* repo, const std::filesystem::path& work_dir, const CheckoutEntry& entry) {
    const auto target = work_dir / std::filesystem::path(entry.path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        return util::fail(checkout_error(fmt::format("failed to make directory for {}: {}", entry.path, ec.message())));
    }
    switch (entry.mode) {
        case GIT_FILEMODE_COMMIT:
            if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
                return util::fail(workflow_error(WorkflowError::Checkout,
                                                 util::system_error(fmt::format("mkdir {}", entry.path), errno)));
            }
            return {};
        case GIT_FILEMODE_LINK: {
            git_blob* raw = nullptr;
            if (const int rc = git_blob_lookup(&raw, repo, &entry.id); rc < 0) {
                return util::fail(workflow_error(WorkflowError::Checkout, git::last_error(rc)));
            }
            git::Blob blob(raw);
            const std::string link_target(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                          static_cast<std::size_t>(git_blob_rawsize(blob.get())));
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
                return util::fail(workflow_error(WorkflowError::Checkout,
                                                 util::system_error(fmt::format("unlink {}", entry.path), errno)));
            }
            if (::symlink(link_target.c_str(), target.c_str()) != 0) {
                return util::fail(workflow_error(WorkflowError::Checkout,
                                                 util::system_error(fmt::format("symlink {}", entry.path), errno)));
            }
            return {};
        }
        case GIT_FILEMODE_BLOB:
        case GIT_FILEMODE_BLOB_EXECUTABLE:
            break;
        default:
            return util::fail(checkout_error(fmt::format("cannot check out {} with mode {:o}", entry.path, entry.mode)));
    }
    auto content = git::blob_to_worktree(repo, entry.id, entry.path);
    if (!content) {
        return util::fail(workflow_error(WorkflowError::Checkout, content.error()));
    }
    // The kernel applies the umask to the mode given at creation, as for git's own checkout.
    const mode_t mode = entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    // A short name beside the file (one built from the file's own name could exceed the limit
    // for long names), created exclusively with the mode so that the umask applies.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = (target.parent_path() / fmt::format(".frondelle-{}-{}", ::getpid(), counter++)).string();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return util::fail(workflow_error(WorkflowError::Checkout,
                                         util::system_error(fmt::format("open {}", entry.path), errno)));
    }
    util::UniqueFd owner(fd);
    auto fail_with = [&](const char* what) {
        const int error = errno;
        ::unlink(temp.c_str());
        return util::fail(
            workflow_error(WorkflowError::Checkout, util::system_error(fmt::format("{} {}", what, entry.path), error)));
    };
    std::string_view rest = *content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_with("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(owner.release()) != 0) {
        return fail_with("close");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return fail_with("rename");
    }
    return {};
}

}  // namespace

util::Result<void> remove_worktree_path(const std::filesystem::path& work_dir, const util::RepoPath& path) {
    auto fs_path = util::to_fs_path(work_dir, path);
    if (!fs_path || path.empty()) {
        return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
    }
    // Below a link or a file the path is not in the working tree at all: counted as removed, and
    // never looked up through the link, which could reach a file outside the working tree.
    if (examine_parents(work_dir, path).kind != Parents::Kind::Directories) {
        return {};
    }
    struct stat st{};
    if (::lstat(fs_path->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        return util::fail(workflow_path_error(WorkflowError::FileDelete, path, util::errno_error(errno)));
    }
    bool directory = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        directory = ::stat(fs_path->c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    // A link to a directory is removed as what it is, a link; rmdir would refuse it.
    const int rc = directory && !S_ISLNK(st.st_mode) ? ::rmdir(fs_path->c_str()) : ::unlink(fs_path->c_str());
    if (rc != 0 && errno != ENOENT) {
        return util::fail(workflow_path_error(WorkflowError::FileDelete, path, util::errno_error(errno)));
    }
    return {};
}

util::Result<void> check_out_entries(git_repository* repo, const std::filesystem::path& work_dir,
                                     std::vector<CheckoutEntry> entries) {
    if (entries.empty()) {
        return {};
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CheckoutEntry& a, const CheckoutEntry& b) { return a.path < b.path; });
    // The same path twice: the later entry wins, as it would in an index.
    std::vector<CheckoutEntry> unique;
    for (auto& entry : entries) {
        if (!unique.empty() && unique.back().path == entry.path) {
            unique.back() = std::move(entry);
        } else {
            unique.push_back(std::move(entry));
        }
    }
    for (const auto& entry : unique) {
        if (!util::to_fs_path(work_dir, entry.path) || entry.path.empty()) {
            return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, entry.path));
        }
    }
    // Everything is checked before anything changes, so a refusal leaves the tree as it was.
    for (const auto& entry : unique) {
        if (auto free = check_way(work_dir, entry); !free) {
            return free;
        }
    }
    for (const auto& entry : unique) {
        if (auto cleared = clear_way(work_dir, entry); !cleared) {
            return cleared;
        }
    }

    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::OdbOpen, git::last_error(rc)));
    }
    git::Odb odb(raw_odb);
    for (const auto& entry : unique) {
        if (auto written = write_entry(repo, work_dir, entry); !written) {
            return written;
        }
    }
    return {};
}

util::Result<RestoreOutcome> restore_from_backup(BackupState& state, RestoreForm form,
                                                 const std::map<util::RepoPath, WorktreeTarget>& replacements,
                                                 const util::RepoPathSet& unmerged) {
    state.finished = true;
    git_repository* repo = state.repository;
    std::optional<BackupRecord> record;
    if (state.backup) {
        auto read = read_record(repo, *state.backup);
        if (!read) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, read.error()));
        }
        record = std::move(*read);
    }
    if (form == RestoreForm::AfterFailure) {
        if (record) {
            return restore_record(repo, state.writer, *record, *state.run_lock);
        }
        // Nothing was backed up, so nothing was hidden: only what the commands changed goes back.
        std::vector<WorktreeTarget> targets;
        for (const auto& path : state.deleted) {
            WorktreeTarget absent;
            absent.path = path;
            targets.push_back(std::move(absent));
        }
        auto reset = reset_targets(repo, state.deleted, state.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
        git_index* raw_index = nullptr;
        if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
            return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
        }
        git::Index index(raw_index);
        SafeContents safe(repo);
        safe.add_index(index.get());
        auto put = put_back(repo, state.writer, &safe, std::move(targets));
        if (!put) {
            return util::fail(put.error());
        }
        return RestoreOutcome{std::move(put->skipped), put->saved};
    }

    std::vector<WorktreeTarget> targets;
    std::optional<SafeContents> safe;
    if (record) {
        auto all = record_targets(repo, *record);
        if (!all) {
            return util::fail(all.error());
        }
        for (auto& target : *all) {
            const bool hidden = state.hidden_modified.contains(target.path) ||
                                state.hidden_deleted.contains(target.path) || state.untracked.contains(target.path);
            if (!hidden) {
                continue;
            }
            if (const auto replacement = replacements.find(target.path); replacement != replacements.end()) {
                targets.push_back(replacement->second);
            } else {
                targets.push_back(std::move(target));
            }
        }
        auto contents = record_safe_contents(repo, *record);
        if (!contents) {
            return util::fail(contents.error());
        }
        safe.emplace(std::move(*contents));
    } else {
        safe.emplace(repo);
    }
    if (state.beyond_partial) {
        util::RepoPathSet exclude = state.modified;
        exclude.insert(state.deleted.begin(), state.deleted.end());
        exclude.insert(state.untracked.begin(), state.untracked.end());
        auto reset = reset_targets(repo, exclude, state.permissions);
        if (!reset) {
            return util::fail(reset.error());
        }
        std::move(reset->begin(), reset->end(), std::back_inserter(targets));
    }
    // What was just staged exists in the index: writing the unstaged content over it loses
    // nothing.
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    git::Index index(raw_index);
    if (const int rc = git_index_read(index.get(), 0); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    safe->add_index(index.get());
    for (const auto& path : unmerged) {
        safe->distrust_index(path);
    }
    util::checkpoint("restoring");
    auto put = put_back(repo, state.writer, &*safe, std::move(targets));
    if (!put) {
        return util::fail(put.error());
    }
    return RestoreOutcome{std::move(put->skipped), put->saved};
}

util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome) {
    BackupState& state = guard.state();
    auto abbreviated = [&] { return stash_id_text(state.repository, *state.backup); };
    if (outcome) {
        if (state.backup) {
            sync_worktree(state.work_dir);
            if (auto dropped = drop_backup(guard); !dropped) {
                report::Line warning = line.add_line("Could not drop backup stash");
                warning.append_output(fmt::format("{}\n\nFind {} in `git stash list` and drop that entry.\n",
                                                  dropped.error().to_string(), abbreviated()));
                warning.set_state(report::LineState::WARN);
            }
        }
        line.set_state(report::LineState::COMPLETED);
        return {};
    }
    if (state.finished) {
        line.append_output(fmt::format("Error: {}\n", outcome.error().to_string()));
        if (state.backup) {
            line.append_output(
                fmt::format("\nYour changes are safe; recover them with `frondelle recover {}`\n", abbreviated()));
        }
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    line.set_state(report::LineState::FAILED);
    return outcome;
}

util::Result<void> settle(git_repository* repo, const report::Line& line, util::Result<RestoreOutcome> outcome) {
    if (!outcome) {
        return util::fail(outcome.error());
    }
    show_restore_outcome(repo, line, *outcome);
    if (!outcome->skipped.empty()) {
        return util::fail(util::Error(fmt::format("could not restore {} path{}", outcome->skipped.size(),
                                                  outcome->skipped.size() == 1 ? "" : "s")));
    }
    return {};
}

BackupGuard& BackupGuard::operator=(BackupGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

BackupGuard::~BackupGuard() {
    release();
}

void BackupGuard::release() {
    if (!m_state) {
        return;
    }
    // A destructor must not throw; whatever goes wrong here has already been shown on the line,
    // and the stash entry stays for recovery by hand.
    try {
        if (!m_state->finished) {
            report::Line line = m_state->parent_line.add_line("Reverting to stashed state");
            line.set_state(report::LineState::STARTED);
            // An exception from deep inside (out of memory, say) still ends as a failed revert
            // that names the stash entry, not as a line left running.
            util::Result<void> outcome = [&]() -> util::Result<void> {
                try {
                    util::checkpoint("reverting");
                    return settle(m_state->repository, line,
                                  restore_from_backup(*m_state, RestoreForm::AfterFailure));
                } catch (const std::exception& error) {
                    m_state->finished = true;
                    return util::fail(util::Error(error.what()));
                }
            }();
            (void)finish(*this, line, std::move(outcome));
        }
    } catch (...) {
    }
    m_state.reset();
}

}  // namespace workflow
