#include "workflow/apply.hpp"

#include "git/convert.hpp"
#include "git/error.hpp"
#include "git/merge_file.hpp"
#include "git/repository.hpp"
#include "git/stat_data.hpp"
#include "workflow/file_io.hpp"
#include "workflow/lock_file.hpp"
#include "workflow/restore.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace workflow {
namespace {

constexpr std::int64_t default_big_file_threshold = 512LL * 1024 * 1024;

// An index with no entries, as git writes it: "DIRC", version 2, zero entries, then the SHA-1 of
// those twelve bytes. libgit2 refuses a zero-length file.
constexpr unsigned char empty_index[] = {
    'D',  'I',  'R',  'C',  0,    0,    0,    2,    0,    0,    0,    0,    0x39, 0xd8, 0x90, 0x13,
    0x9e, 0xe5, 0x35, 0x6c, 0x7e, 0xf5, 0x72, 0x21, 0x6c, 0xeb, 0xcd, 0x27, 0xaa, 0x41, 0xf9, 0xdf,
};

// The index entry's mode as the file on disk would have it, seen through core.fileMode and
// core.symlinks; nullopt for something that cannot be an entry (a directory, a device).
std::optional<std::uint32_t> worktree_mode(const git_index_entry& entry, const struct stat& st,
                                           const git::StatOptions& options) {
    if (S_ISLNK(st.st_mode)) {
        return options.symlinks ? static_cast<std::uint32_t>(GIT_FILEMODE_LINK) : entry.mode;
    }
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    if (entry.mode == GIT_FILEMODE_LINK && !options.symlinks) {
        return GIT_FILEMODE_LINK;  // links are checked out as plain files here
    }
    if (!options.file_mode && (entry.mode == GIT_FILEMODE_BLOB || entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
        return entry.mode;
    }
    return (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

struct MergeCandidate {
    util::RepoPath path;
    git_oid base{};
    git_oid theirs{};
};

struct Warnings {
    std::size_t count = 0;
    std::string text;
    void add(const util::RepoPath& path, std::string_view reason) {
        ++count;
        text += fmt::format("{}: {}\n", path, reason);
    }
};

// Lock, read, edit, write, rename: the index lock is held for the whole update, so no other git
// process can slip a change in between our read and our write. Returns the merge candidates.
// True when `index` holds exactly HEAD's tree (the empty tree on an unborn branch).
util::Result<bool> matches_head(git_repository* repo, git_index* index) {
    git::Tree head;
    const int unborn = git_repository_head_unborn(repo);
    if (unborn < 0) {
        return util::fail(git::last_error(unborn));
    }
    if (unborn == 0) {
        git_object* raw_tree = nullptr;
        if (const int rc = git_revparse_single(&raw_tree, repo, "HEAD^{tree}"); rc < 0) {
            return util::fail(git::last_error(rc));
        }
        head = git::Tree(reinterpret_cast<git_tree*>(raw_tree));
    }
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    git_diff* raw_diff = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw_diff, repo, head.get(), index, &options); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    const git::Diff diff(raw_diff);
    return git_diff_num_deltas(diff.get()) == 0;
}

util::Result<std::vector<MergeCandidate>> stage_results(BackupState& state, EmptyIndex empty) {
    git_repository* repo = state.repository;
    auto index_file = git::index_path(repo);
    if (!index_file) {
        return util::fail(workflow_error(WorkflowError::IndexRead, index_file.error()));
    }
    auto lock = LockFile::acquire(*index_file);
    if (!lock) {
        return util::fail(workflow_error(WorkflowError::Lock, std::nullopt, lock.error().to_string()));
    }
    // Decide what to update on the index the repository already holds: it was read when the
    // files were selected, and git_index_read without force reads the file again only if another
    // process changed it since. Most runs change nothing, and then the index is not parsed again.
    git_index* raw_repo_index = nullptr;
    if (const int rc = git_repository_index(&raw_repo_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    git::Index repo_index(raw_repo_index);
    if (const int rc = git_index_read(repo_index.get(), 0); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    struct timespec index_mtime{};
    bool index_exists = true;
    {
        struct stat st{};
        if (::stat(index_file->c_str(), &st) == 0) {
            index_mtime = st.st_mtim;
        } else if (errno == ENOENT) {
            index_exists = false;
        } else {
            return util::fail(workflow_error(WorkflowError::IndexRead, util::errno_error(errno)));
        }
    }

    git_config* raw_config = nullptr;
    if (const int rc = git_repository_config_snapshot(&raw_config, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::FsCapabilities, git::last_error(rc)));
    }
    git::Config config(raw_config);
    auto options = git::read_stat_options(repo);
    if (!options) {
        return util::fail(workflow_error(WorkflowError::StatOptions, options.error()));
    }

    // One planned change of the index: the new entry, or none for a staged deletion.
    struct Update {
        util::RepoPath path;
        std::optional<git_index_entry> entry;
    };
    std::vector<Update> updates;
    std::vector<MergeCandidate> candidates;
    for (const auto& path : state.lint_paths) {
        auto fs_path = util::to_fs_path(state.work_dir, path);
        if (!fs_path) {
            return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
        }
        // Never put in place for the tasks: its absence is the user's, not a deletion to stage.
        if (state.occupied.contains(path)) {
            continue;
        }
        const git_index_entry* found = git_index_get_bypath(repo_index.get(), path.c_str(), 0);
        // An intent-to-add entry has nothing staged; filling it in would stage the whole file.
        if (found == nullptr || (found->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) {
            continue;
        }
        git_index_entry entry = *found;

        struct stat st{};
        bool gone = false;
        if (::lstat(fs_path->c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                return util::fail(workflow_path_error(WorkflowError::FileRead, path, util::errno_error(errno)));
            }
            gone = true;
        }
        std::optional<std::uint32_t> mode;
        if (!gone) {
            mode = worktree_mode(entry, st, *options);
            // A directory where the file was: the file is gone, as `git add -u` sees it.
            gone = !mode.has_value();
        }
        if (gone) {
            updates.push_back(Update{path, std::nullopt});
            continue;
        }
        const bool mode_unchanged = *mode == entry.mode;
        if (mode_unchanged && git::stat_matches(entry, st, *options) && !git::is_racily_clean(entry, index_mtime)) {
            continue;
        }
        auto captured = capture(repo, state.work_dir, path, state.capture_settings, entry.mode);
        if (!captured) {
            return util::fail(captured.error());
        }
        const bool same_id = git_oid_equal(&captured->id, &entry.id) != 0;
        if (same_id && mode_unchanged) {
            continue;
        }
        if (!same_id && state.modified.contains(path)) {
            candidates.push_back(MergeCandidate{path, entry.id, captured->id});
        }
        entry.id = captured->id;
        entry.mode = *mode;
        git::fill_stat(entry, st);
        updates.push_back(Update{path, entry});
    }
    if (updates.empty()) {
        return candidates;  // the lock goes away unused
    }

    // Something changes: edit a copy of the index inside our lock file, so that the lock is held
    // from the read to the rename.
    if (index_exists) {
        auto bytes = read_file(*index_file);
        if (!bytes) {
            return util::fail(workflow_error(WorkflowError::IndexRead, bytes.error()));
        }
        if (auto written = lock->write(*bytes); !written) {
            return util::fail(workflow_error(WorkflowError::IndexRead, written.error()));
        }
    } else if (auto written = lock->write({reinterpret_cast<const char*>(empty_index), sizeof empty_index});
               !written) {
        return util::fail(workflow_error(WorkflowError::IndexRead, written.error()));
    }
    git_index* raw_index = nullptr;
    if (const int rc = git_index_open(&raw_index, lock->path().c_str()); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    git::Index index(raw_index);
    for (auto& update : updates) {
        // Adding or removing also drops the path from the cached-tree extension.
        if (update.entry) {
            update.entry->path = update.path.c_str();
            if (const int rc = git_index_add(index.get(), &*update.entry); rc < 0) {
                return util::fail(workflow_error(WorkflowError::IndexWrite, git::last_error(rc)));
            }
        } else if (const int rc = git_index_remove(index.get(), update.path.c_str(), 0); rc < 0) {
            return util::fail(workflow_error(WorkflowError::IndexWrite, git::last_error(rc)));
        }
    }
    // The index differed from HEAD before (something staged was linted); equal now, the tasks
    // undid all of it. Not committing the lock file leaves the index as it was.
    if (empty == EmptyIndex::Refuse) {
        auto same = matches_head(repo, index.get());
        if (!same) {
            return util::fail(workflow_error(WorkflowError::IndexRead, same.error()));
        }
        if (*same) {
            return util::fail(workflow_error(WorkflowError::EmptyCommit));
        }
    }
    // Writes <lock>.lock and renames it onto our lock file, which then becomes the index.
    if (const int rc = git_index_write(index.get()); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexWrite, git::last_error(rc)));
    }
    if (auto committed = lock->commit(); !committed) {
        return util::fail(workflow_error(WorkflowError::IndexWrite, committed.error()));
    }
    state.staged = updates.size();
    // The repository's own index object still holds what it read before; the steps after this
    // one compare the working tree against it.
    (void)git_index_read(repo_index.get(), 1);
    return candidates;
}

util::Result<std::string> blob_content(git_repository* repo, const git_oid& id) {
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    git::Blob blob(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

util::Result<void> merge_candidates(BackupState& state, const std::vector<MergeCandidate>& candidates,
                                    Warnings& warnings) {
    git_repository* repo = state.repository;
    git_config* raw_config = nullptr;
    if (const int rc = git_repository_config_snapshot(&raw_config, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::MergeResourceCache, git::last_error(rc)));
    }
    git::Config config(raw_config);
    std::int64_t threshold = default_big_file_threshold;
    if (const int rc = git_config_get_int64(&threshold, config.get(), "core.bigfilethreshold"); rc == GIT_ENOTFOUND) {
        threshold = default_big_file_threshold;
    } else if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::BigFileThreshold, git::last_error(rc)));
    }
    auto style = git::read_conflict_style(repo);
    if (!style) {
        return util::fail(workflow_error(WorkflowError::BlobMergeOptions, style.error()));
    }

    for (const auto& candidate : candidates) {
        const auto& path = candidate.path;
        auto fs_path = util::to_fs_path(state.work_dir, path);
        if (!fs_path) {
            return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
        }
        struct stat st{};
        if (::lstat(fs_path->c_str(), &st) != 0) {
            warnings.add(path, std::strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            warnings.add(path, "not a regular file");
            continue;
        }
        if (static_cast<std::int64_t>(st.st_size) > threshold) {
            warnings.add(path, "file exceeds core.bigFileThreshold");
            continue;
        }
        auto ours = git::file_to_git(repo, path);
        if (!ours) {
            return util::fail(workflow_path_error(WorkflowError::MergeResource, path, ours.error()));
        }
        // The merge works on git's form and writes its result back through the to-worktree
        // conversion. When that does not give back the user's own bytes (CRLF lines kept under
        // core.autocrlf=input, say), writing the result would rewrite every line they did not
        // touch: leave the file as it is.
        auto converted = git::has_conversion(repo, path);
        if (!converted) {
            return util::fail(workflow_path_error(WorkflowError::MergeResource, path, converted.error()));
        }
        if (*converted) {
            auto raw = read_file(*fs_path);
            if (!raw) {
                return util::fail(workflow_path_error(WorkflowError::MergeResource, path, raw.error()));
            }
            auto round_trip = git::content_to_worktree(repo, path, *ours);
            if (!round_trip) {
                return util::fail(workflow_path_error(WorkflowError::ConvertToWorktree, path, round_trip.error()));
            }
            if (*round_trip != *raw) {
                warnings.add(path, "merging would change its line endings");
                continue;
            }
        }
        auto base = blob_content(repo, candidate.base);
        if (!base) {
            return util::fail(workflow_path_error(WorkflowError::MergePrepare, path, base.error()));
        }
        auto theirs = blob_content(repo, candidate.theirs);
        if (!theirs) {
            return util::fail(workflow_path_error(WorkflowError::MergePrepare, path, theirs.error()));
        }
        auto merged = git::merge_file(repo, state.work_dir, git::MergeInput{path, *base, *ours, *theirs}, *style);
        if (!merged) {
            warnings.add(path, merged.error().to_string());
            continue;
        }
        if (merged->kind != git::MergeResult::Kind::Clean) {
            warnings.add(path, "conflicts with unstaged edits");
            continue;
        }
        if (merged->content == *ours) {
            continue;  // the user's content already is the result
        }
        auto content = git::content_to_worktree(repo, path, merged->content);
        if (!content) {
            return util::fail(workflow_path_error(WorkflowError::ConvertToWorktree, path, content.error()));
        }
        if (auto written = replace_file(*fs_path, *content, st.st_mode); !written) {
            return util::fail(workflow_path_error(WorkflowError::FileWrite, path, written.error()));
        }
    }
    return {};
}

}  // namespace

util::Result<void> hide_unstaged(BackupState& state, const util::RepoPathSet& untracked) {
    for (const auto& path : untracked) {
        if (auto removed = remove_worktree_path(state.work_dir, path); !removed) {
            return removed;
        }
    }
    std::vector<CheckoutEntry> entries;
    auto collect = [&](const util::RepoPathSet& paths) {
        for (const auto& path : paths) {
            const git_index_entry* entry = git_index_get_bypath(state.index.get(), path.c_str(), 0);
            // An intent-to-add entry has no staged content to show; the file stays as it is.
            if (entry == nullptr || (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) {
                continue;
            }
            entries.push_back(CheckoutEntry{path, entry->id, entry->mode});
        }
    };
    collect(state.hidden_modified);
    collect(state.hidden_deleted);
    return check_out_entries(state.repository, state.work_dir, std::move(entries));
}

util::Result<void> apply_results(BackupState& state, const report::Line& line, EmptyIndex empty) {
    auto candidates = stage_results(state, empty);
    if (!candidates) {
        return util::fail(candidates.error());
    }
    if (auto restored = restore_from_backup(state, RestoreForm::AfterSuccess); !restored) {
        return restored;
    }
    Warnings warnings;
    if (!candidates->empty()) {
        if (auto merged = merge_candidates(state, *candidates, warnings); !merged) {
            return merged;
        }
    }
    if (warnings.count > 0) {
        report::Line warning = line.add_line("Changes staged but not applied to the working tree");
        warning.set_detail(fmt::format("{} file{}", warnings.count, warnings.count == 1 ? "" : "s"));
        warning.append_output(warnings.text);
        warning.set_state(report::LineState::WARN);
    }
    return {};
}

}  // namespace workflow
