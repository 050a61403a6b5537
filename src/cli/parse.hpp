#pragma once

#include "cli/opts.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

// The command line did not ask for work: print `out` to standard output and `err` to standard
// error, then exit with `status` (0 after help or version, 2 for a rejected command line).
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<Cli, Exit>;

// Parses a whole command line, `args[0]` being the program name. Never prints or exits itself,
// so the entry point decides what happens and tests can look at every outcome.
ParseOutcome parse(const std::vector<std::string>& args);

// Checks the flags `init` writes into the hook by parsing them as a run's command line under
// the name "frondelle init --". Returns what to print and the exit status when they are
// rejected or ask for help; nullopt when a run would accept them.
std::optional<Exit> check_init_flags(const std::vector<std::string>& flags);

}  // namespace cli
