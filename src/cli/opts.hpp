#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// How much of the working state the backup stash covers; each value includes the previous one.
enum class StashScope : std::uint8_t {
    Partial,    // only partially staged files
    Tracked,    // also dirty tracked files
    Untracked,  // also untracked files
};

// The options of a run, in the order `--help` lists them.
struct Opts {
    bool continue_on_error = false;
    // 0 stands for "true" (no bound), 1 for "false" (one at a time), anything else is the bound.
    std::uint64_t concurrent = 0;
    // 0: detect the limit from the system.
    std::uint64_t max_arg_length = 0;
    std::optional<std::string> diff;
    bool unstaged = false;
    std::vector<std::string> files;  // raw bytes as given, command-line order
    bool all = false;
    StashScope stash = StashScope::Partial;
    bool allow_empty = false;  // let the commands undo every staged change
    bool dry_run = false;      // show what would run, run nothing
    bool quiet = false;
    bool verbose = false;

    friend bool operator==(const Opts&, const Opts&) = default;
};

// The `init` subcommand.
struct Init {
    bool force = false;
    std::vector<std::string> flags;  // run options written into the hook, verbatim

    friend bool operator==(const Init&, const Init&) = default;
};

// The `recover` subcommand.
struct Recover {
    std::optional<std::string> id;  // the entry to recover; by default this working tree's newest backup

    friend bool operator==(const Recover&, const Recover&) = default;
};

// The whole command line.
struct Cli {
    std::optional<Init> command;
    bool check = false;  // the `check` subcommand
    std::optional<Recover> recover;
    Opts opts;

    friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace cli
