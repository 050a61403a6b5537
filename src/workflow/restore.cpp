#include "workflow/restore.hpp"

#include "git/abbrev.hpp"
#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "workflow/file_io.hpp"
#include "util/unique_fd.hpp"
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

namespace {

// Writes the exact bytes kept by the backup over the files just checked out, where there are any.
util::Result<void> write_exact_content(const BackupState& state, const std::vector<CheckoutEntry>& entries) {
    for (const auto& entry : entries) {
        const auto exact = state.exact_content.find(entry.path);
        if (exact == state.exact_content.end() ||
            (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE)) {
            continue;
        }
        const auto path = state.work_dir / std::filesystem::path(entry.path);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;  // the checkout did not leave a file there; nothing to correct
        }
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, state.repository, &exact->second); rc < 0) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
        }
        git::Blob blob(raw);
        const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        // The checkout already gave the file its mode under the umask; keep it.
        if (auto written = replace_file(path, bytes, st.st_mode); !written) {
            return util::fail(workflow_error(WorkflowError::Checkout, written.error()));
        }
    }
    return {};
}

util::Result<std::vector<CheckoutEntry>> collect_tree(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, repo, &commit_id); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    git::Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) {
        return util::fail(workflow_error(WorkflowError::TreeDecode, git::last_error(rc)));
    }
    git::Tree tree(raw_tree);
    std::vector<CheckoutEntry> entries;
    auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
            return 0;
        }
        auto* out = static_cast<std::vector<CheckoutEntry>*>(payload);
        out->push_back(CheckoutEntry{std::string(root) + git_tree_entry_name(entry), *git_tree_entry_id(entry),
                                     static_cast<std::uint32_t>(git_tree_entry_filemode(entry))});
        return 0;
    };
    if (const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &entries); rc < 0) {
        return util::fail(workflow_error(WorkflowError::TreeTraverse, git::last_error(rc)));
    }
    return entries;
}

// Every tracked file the run changed outside the backed-up sets gets its index content back.
util::Result<void> reset_changed_tracked(BackupState& state) {
    git_repository* repo = state.repository;
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::Status, git::last_error(rc)));
    }
    git::Index index(raw_index);
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    git_status_list* raw_list = nullptr;
    if (const int rc = git_status_list_new(&raw_list, repo, &options); rc < 0) {
        return util::fail(workflow_error(WorkflowError::Status, git::last_error(rc)));
    }
    git::StatusList list(raw_list);
    std::vector<CheckoutEntry> entries;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* item = git_status_byindex(list.get(), i);
        if ((item->status & (GIT_STATUS_WT_DELETED | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE)) == 0 ||
            item->index_to_workdir == nullptr) {
            continue;
        }
        const std::string path = item->index_to_workdir->old_file.path;
        if (state.modified.contains(path) || state.deleted.contains(path)) {
            continue;
        }
        const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        // An intent-to-add entry holds no content to go back to, and git leaves a skip-worktree
        // file alone: resetting either would replace the user's file with nothing.
        if (entry == nullptr || entry->mode == GIT_FILEMODE_COMMIT ||
            (entry->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) {
            continue;
        }
        entries.push_back(CheckoutEntry{path, entry->id, entry->mode});
    }
    return check_out_entries(repo, state.work_dir, std::move(entries));
}

}  // namespace

util::Result<void> restore_from_backup(BackupState& state, RestoreForm form) {
    state.finished = true;
    const bool after_failure = form == RestoreForm::AfterFailure;
    const util::RepoPathSet& removals = after_failure ? state.deleted : state.hidden_deleted;
    const util::RepoPathSet& write_back = after_failure ? state.modified : state.hidden_modified;
    for (const auto& path : removals) {
        // A directory or a blocking file that stood at a deleted path before the run is the
        // user's, not a file the run brought back.
        if (state.occupied.contains(path)) {
            continue;
        }
        if (auto removed = remove_worktree_path(state.work_dir, path); !removed) {
            return removed;
        }
    }
    git_repository* repo = state.repository;
    if (state.backup) {
        git_commit* raw_commit = nullptr;
        if (const int rc = git_commit_lookup(&raw_commit, repo, &*state.backup); rc < 0) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
        }
        git::Commit commit(raw_commit);
        git_tree* raw_tree = nullptr;
        if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) {
            return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
        }
        git::Tree tree(raw_tree);
        std::optional<git_oid> untracked;
        if (git_commit_parentcount(commit.get()) >= 3) {
            untracked = *git_commit_parent_id(commit.get(), 2);
        }
        std::vector<CheckoutEntry> entries;
        for (const auto& path : write_back) {
            git_tree_entry* raw_entry = nullptr;
            const int rc = git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str());
            if (rc == GIT_ENOTFOUND) {
                continue;
            }
            if (rc < 0) {
                return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
            }
            git::TreeEntry entry(raw_entry);
            if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE) {
                continue;
            }
            entries.push_back(CheckoutEntry{path, *git_tree_entry_id(entry.get()),
                                            static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()))});
        }
        if (auto written = check_out_entries(repo, state.work_dir, entries); !written) {
            return written;
        }
        if (auto exact = write_exact_content(state, entries); !exact) {
            return exact;
        }
        if (untracked) {
            auto files = collect_tree(repo, *untracked);
            if (!files) {
                return util::fail(files.error());
            }
            if (auto written = check_out_entries(repo, state.work_dir, *files); !written) {
                return written;
            }
            if (auto exact = write_exact_content(state, *files); !exact) {
                return exact;
            }
        }
    }
    if (!after_failure && !state.beyond_partial) {
        return {};
    }
    return reset_changed_tracked(state);
}

util::Result<void> finish(BackupGuard& guard, const report::Line& line, util::Result<void> outcome) {
    BackupState& state = guard.state();
    auto abbreviated = [&] { return stash_id_text(state.repository, *state.backup); };
    if (outcome) {
        if (state.backup) {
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
            line.append_output(fmt::format("\nYour changes are safe; recover them with `git stash apply --index {}`\n",
                                           abbreviated()));
        }
        line.set_state(report::LineState::FAILED);
        return util::fail(workflow_error(WorkflowError::Restore));
    }
    line.set_state(report::LineState::FAILED);
    return outcome;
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
                    return restore_from_backup(*m_state, RestoreForm::AfterFailure);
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
