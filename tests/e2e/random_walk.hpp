#pragma once

// A seeded random walk over a repository's states, with git as the oracle: after every step the
// files each selection mode picks are compared with what git says about the same state, and at
// every fifth step a real run is compared with the same state made by git commands alone (or,
// for a run whose command fails, with the state before it). Shared by the suite's bounded test
// and the longer run developers start by hand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace random_walk {

struct WalkOptions {
    std::filesystem::path frondelle;  // the program under test
    std::uint64_t seed = 0;
    int steps = 40;
    int run_every = 5;  // every such step is a real run
};

// One step: a shell script run in the working tree, or a real run of the program.
struct Step {
    enum class Kind : std::uint8_t { Shell, Run };
    Kind kind = Kind::Shell;
    std::string text;      // Shell: the script; Run: the program's arguments after its name, as shell words
    bool failing = false;  // Run: the formatter fails after rewriting its files
    std::vector<std::string> files_arguments;  // Shell: the paths `--files` is checked with after it
};

struct Failure {
    std::size_t step = 0;  // index into the walk's steps of the step after which a check failed
    std::string check;     // which check: "selection --all", "run", ...
    std::string difference;
};

struct WalkResult {
    std::string setup;        // the script that made the first state
    std::vector<Step> steps;  // every step taken, up to and including a failing one
    std::optional<Failure> failure;
};

// Walks `options.steps` steps from the state the seed chooses, stopping at the first check that
// fails.
WalkResult walk(const WalkOptions& options);

// Makes the state of `setup` followed by `steps` in a fresh directory and checks only the last
// step. Returns the failure when its check named `check` (any check when empty) fails.
std::optional<Failure> replay(const std::filesystem::path& frondelle, const std::string& setup,
                              const std::vector<Step>& steps, const std::string& check = {});

// The start of a setup written by hand: what lies beside the working tree, a repository with the
// git settings `config` ("name value" each) and the configuration file that formats every file.
// The script goes on in the working tree.
std::string hand_setup(const std::vector<std::string>& config = {});

// Runs `run` once on a copy of the repository at `repo` (working tree and git directory) and
// checks it as the walk checks its runs: for states kept from elsewhere.
std::optional<Failure> check_state(const std::filesystem::path& frondelle, const std::filesystem::path& repo,
                                   const Step& run);

// Drops the steps that a failure does not need: one at a time, keeping each removal after which
// the same check still fails at the end.
std::vector<Step> shrink(const std::filesystem::path& frondelle, const std::string& setup, std::vector<Step> steps,
                         const std::string& check);

// The whole state as a shell script anyone can run to see the failure again: the setup, every
// step and the program's runs, with the program's path taken from $FRONDELLE.
std::string replay_script(const std::string& setup, const std::vector<Step>& steps);

// Seed, failing check, difference and the replay script, for a failure report.
std::string describe(std::uint64_t seed, const WalkResult& result);

}  // namespace random_walk
