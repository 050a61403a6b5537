#include "selection/file_selection.hpp"

#include "git/index_update.hpp"
#include "git/index/lock_file.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "selection/modes.hpp"
#include "selection/untracked_listing.hpp"
#include "git/index_options.hpp"

#include <filesystem>
#include <system_error>

namespace selection {

util::Error status_error(util::Error cause) {
    return util::Error(SelectionError::Status, "failed to compute repository status", std::move(cause));
}

util::Result<LoadedIndex> load_index(git_repository* repo) {
    auto path = git::index_path(repo);
    if (!path) {
        return util::fail("failed to locate the index", path);
    }
    auto file = git::IndexFile::read(*path, git_repository_path(repo));
    if (!file) {
        return util::fail(file.error());
    }
    // Before any attribute lookup (hashing through filters): the library would otherwise read
    // the index file itself for the attributes it records, and it cannot read every form.
    if (auto lent = git::lend_attributes(repo, *file); !lent) {
        return util::fail("failed to read the index's attributes", lent);
    }
    auto untracked = read_untracked_cache_settings(repo);
    if (!untracked) {
        return util::fail(untracked.error());
    }
    const bool adjusted = adjust_untracked_cache(*file, *untracked);
    return LoadedIndex{std::make_shared<git::IndexFile>(std::move(*file)), std::move(*path), adjusted};
}

void write_refreshed(git_repository* repo, const LoadedIndex& index) {
    // git's own lock files end in ".lock"; an index by such a name belongs to the process that
    // holds it (`git commit -a` and `git commit <paths>` run the hook that way).
    if (index.path.filename().string().ends_with(".lock")) {
        return;
    }
    auto lock = git::LockFile::acquire(index.path);
    if (!lock) {
        return;  // someone else is writing it: git gives up the refresh just the same
    }
    if (!index.file->is_unchanged_on_disk(index.path)) {
        return;  // changed since it was read: what we refreshed may no longer be in it
    }
    auto options = git::write_options_from(repo, index.file->size());
    if (!options) {
        return;
    }
    (void)index.file->write(std::move(*lock), *options);
}

util::Result<FileSelection> select_files(git_repository* repo, const std::filesystem::path& work_dir,
                                         bool include_untracked, const SelectionMode& mode,
                                         const std::filesystem::path& current_dir) {
    switch (mode.kind) {
    case SelectionMode::Kind::Staged:
        return select_staged(repo, work_dir, include_untracked);
    case SelectionMode::Kind::Diff:
        return select_diff(repo, work_dir, mode.revision);
    case SelectionMode::Kind::Unstaged:
        return select_unstaged(repo, work_dir);
    case SelectionMode::Kind::Files:
        return select_given(repo, work_dir, mode.files, current_dir);
    case SelectionMode::Kind::All:
        return select_all(repo, work_dir);
    }
    return FileSelection{};
}

util::Result<FileSelection> select_files(git_repository* repo, const std::filesystem::path& work_dir,
                                         bool include_untracked, const SelectionMode& mode) {
    std::filesystem::path current_dir;
    if (mode.kind == SelectionMode::Kind::Files) {
        std::error_code ec;
        current_dir = std::filesystem::current_path(ec);
        if (ec) {
            return util::fail(util::Error(SelectionError::Workdir, "failed to resolve the working directory",
                                          util::Error(ec.message())));
        }
    }
    return select_files(repo, work_dir, include_untracked, mode, current_dir);
}

}  // namespace selection
