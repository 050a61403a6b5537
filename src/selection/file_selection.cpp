#include "selection/file_selection.hpp"

#include "git/owners.hpp"
#include "git/repository.hpp"
#include "selection/modes.hpp"

#include <filesystem>
#include <system_error>

namespace selection {

util::Error status_error(util::Error cause) {
    return util::Error(SelectionError::Status, "failed to compute repository status", std::move(cause));
}

util::Result<git::Index> load_index(git_repository* repo) {
    auto index = git::current_index(repo);
    if (!index) {
        const bool opening = index.error().is(git::CurrentIndexError::Open);
        return util::fail(opening ? "failed to load the index" : "failed to read the index", index);
    }
    return index;
}

const git_index_entry* find_entry(git_index* index, const char* path, std::size_t* position) {
    std::size_t pos = 0;
    if (git_index_find(&pos, index, path) < 0) {
        return nullptr;
    }
    if (position != nullptr) {
        *position = pos;
    }
    return git_index_get_byindex(index, pos);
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
