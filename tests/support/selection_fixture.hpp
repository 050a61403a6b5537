/*
 * Helpers for selection tests: each select call opens the repository anew through test_support and
 * runs select_files on its work directory, with the current directory defaulting to the repository
 * root. mode_of builds a mode with only its kind set, and as_list copies a path set in its
 * iteration order.
 */
#pragma once

#include "git/owners.hpp"
#include "git/repository.hpp"
#include "selection/file_selection.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace selection_test {

inline git::Repository open_repo(const test_support::TempRepo& repo) {
    return test_support::open_repository(repo);
}

// Opens the repository afresh (as a run does) and selects with `mode`.
inline util::Result<selection::FileSelection> select(const test_support::TempRepo& repo, selection::SelectionMode mode,
                                                  bool include_untracked = false,
                                                  const std::filesystem::path& current_dir = {}) {
    auto handle = open_repo(repo);
    return selection::select_files(handle.get(), git::work_dir(handle.get()), include_untracked, mode,
                                current_dir.empty() ? repo.root() : current_dir);
}

inline selection::SelectionMode mode_of(selection::SelectionMode::Kind kind) {
    selection::SelectionMode mode;
    mode.kind = kind;
    return mode;
}

inline std::vector<std::string> as_list(const util::RepoPathSet& set) { return {set.begin(), set.end()}; }

}  // namespace selection_test
