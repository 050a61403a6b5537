#pragma once

#include "selection/file_selection.hpp"

#include <cstdint>

namespace workflow {

// How much of the working state the backup stash covers; each value includes the previous one.
enum class StashScope : std::uint8_t {
    Partial,    // only partially staged files
    Tracked,    // also dirty tracked files
    Untracked,  // also untracked files
};

// What one run is asked to do.
struct RunRequest {
    // Which files: the staged ones (the default, the only mode that protects the working tree
    // with a backup), or those another mode names.
    selection::SelectionMode selection;
    StashScope stash = StashScope::Partial;
    // How many patterns may run commands at once; 0 means no bound.
    std::uint64_t concurrent = 0;
    bool continue_on_error = false;
    // The longest command line to build; 0: detect the system's limit.
    std::uint64_t max_arg_length = 0;
    bool allow_empty = false;  // let the commands undo every staged change
    bool dry_run = false;      // show what would run, run nothing
};

}  // namespace workflow
