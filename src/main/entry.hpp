#pragma once

#include "cli/opts.hpp"
#include "report/display.hpp"
#include "util/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace entry {

// What the entry point dispatches to and where it writes. The defaults are the real run driver,
// the hook installer and the process's standard streams; tests replace them.
struct Services {
    std::function<util::Result<void>(const cli::Opts&, const report::Line&)> run;
    std::function<util::Result<void>(bool, const std::vector<std::string>&, const report::Line&)> install_hook;
    std::function<util::Result<void>(const report::Line&)> check;
    std::function<util::Result<void>(const std::optional<std::string>&, const report::Line&)> recover;
    // After `init`: a line about a backup of an interrupted run, if there is one.
    std::function<void(const report::Line&)> warn_after_init;
    report::DisplayOptions display;
    int out_fd = 1;
    int err_fd = 2;
};

Services default_services();

// True for the errors a run has already shown by the time it returns (failed or cancelled tasks,
// a failed restore with its recovery hint), which must not be printed a second time.
bool already_reported(const util::Error& error);

// Runs the program for the command line `args` (`args[0]` is the program name) and returns the
// exit status: 0 on success, 1 when the run or the installation failed, 2 when the command line
// was rejected.
int run_program(const std::vector<std::string>& args, const Services& services);

}  // namespace entry
