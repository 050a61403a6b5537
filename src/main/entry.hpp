#pragma once

#include "cli/opts.hpp"
#include "report/display.hpp"
#include "util/result.hpp"
#include "util/signals.hpp"
#include "workflow/run_request.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace entry {

// What every build of the program does first, before anything opens a file or starts a thread:
// holds closed standard descriptors with /dev/null, and installs the process's one owner of
// signals (util::SignalOwner), whose hook shows the live display's cursor again when a signal
// ends the process. Keep the result for the life of the process; a run refuses to start without
// an owner, which only a failure to create a pipe here can leave it.
util::Result<std::unique_ptr<util::SignalOwner>> prepare_process();

// What the entry point dispatches to and where it writes. The defaults are the real run driver,
// the hook installer and the process's standard streams; tests replace them.
struct Services {
    std::function<util::Result<void>(const workflow::RunRequest&, const report::Line&)> run;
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

// The run that the options of the command line ask for. The command line lets at most one file
// source through (`--diff`, `--unstaged`, `--files`, `--all`); without one the staged files are
// the run's.
workflow::RunRequest run_request(const cli::Opts& opts);

// True for the errors a run has already shown by the time it returns (failed or cancelled tasks,
// a failed restore with its recovery hint), which must not be printed a second time.
bool already_reported(const util::Error& error);

// Runs the program for the command line `args` (`args[0]` is the program name) and returns the
// exit status: 0 on success, 1 when the run or the installation failed, 2 when the command line
// was rejected.
int run_program(const std::vector<std::string>& args, const Services& services);

}  // namespace entry
