#include "main/entry.hpp"

#include "cli/parse.hpp"
#include "hook/install.hpp"
#include "report/terminal_restore.hpp"
#include "runner/run_error.hpp"
#include "sys/process.hpp"
#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "workflow/check.hpp"
#include "workflow/recover.hpp"
#include "workflow/run.hpp"
#include "workflow/workflow_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace entry {
namespace {

// A standard descriptor our caller closed would be handed to the next file or pipe we open (the
// library's certificate store, the signal pipe, an object or index file being written), and our
// own messages would land in it. Holding each closed one with /dev/null keeps them where they
// belong; open returns the lowest free number, so going upwards fills exactly the gaps.
void keep_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
        }
    }
}

int print_exit(const cli::Exit& exit, const Services& services) {
    // A failure is a closed pipe: nobody is reading, and there is nobody to tell.
    (void)util::write_all(services.out_fd, exit.out);
    (void)util::write_all(services.err_fd, exit.err);
    return exit.status;
}

}  // namespace

util::Result<std::unique_ptr<util::SignalOwner>> prepare_process() {
    keep_standard_descriptors_open();
    return util::SignalOwner::install(report::restore_terminal, report::resume_terminal);
}

Services default_services() {
    Services services;
    services.run = workflow::run;
    services.install_hook = hook::install_hook;
    services.check = workflow::check;
    services.recover = workflow::recover;
    services.warn_after_init = [](const report::Line& parent) { workflow::warn_about_interrupted_run_here(parent); };
    return services;
}

workflow::RunRequest run_request(const cli::Opts& opts) {
    using Kind = selection::SelectionMode::Kind;
    workflow::RunRequest request;
    if (opts.diff) {
        request.selection = {Kind::Diff, *opts.diff, {}};
    } else if (opts.unstaged) {
        request.selection = {Kind::Unstaged, {}, {}};
    } else if (!opts.files.empty()) {
        request.selection = {Kind::Files, {}, opts.files};
    } else if (opts.all) {
        request.selection = {Kind::All, {}, {}};
    }
    switch (opts.stash) {
        case cli::StashScope::Partial: request.stash = workflow::StashScope::Partial; break;
        case cli::StashScope::Tracked: request.stash = workflow::StashScope::Tracked; break;
        case cli::StashScope::Untracked: request.stash = workflow::StashScope::Untracked; break;
    }
    request.concurrent = opts.concurrent;
    request.continue_on_error = opts.continue_on_error;
    request.max_arg_length = opts.max_arg_length;
    request.allow_empty = opts.allow_empty;
    request.dry_run = opts.dry_run;
    return request;
}

bool already_reported(const util::Error& error) {
    return error.is(runner::RunError::Failed) || error.is(runner::RunError::Cancelled) ||
           error.is(workflow::WorkflowError::Restore) || error.is(workflow::WorkflowError::InvalidConfig);
}

int run_program(const std::vector<std::string>& args, const Services& services) {
    // Where the hook installer finds this program on systems that cannot say which file runs.
    if (!args.empty()) {
        sys::remember_program_name(args.front().c_str());
    }
    // Nothing is opened before the command line is accepted, so a rejected one leaves no trace.
    const cli::ParseOutcome outcome = cli::parse(args);
    if (const auto* exit = std::get_if<cli::Exit>(&outcome)) {
        return print_exit(*exit, services);
    }
    const cli::Cli& command_line = std::get<cli::Cli>(outcome);
    if (command_line.command) {
        // The flags go into the hook verbatim; a flag a run would reject must not get there.
        if (auto exit = cli::check_init_flags(command_line.command->flags)) {
            return print_exit(*exit, services);
        }
    }

    const cli::Opts& opts = command_line.opts;
    const report::Verbosity verbosity = opts.quiet     ? report::Verbosity::Quiet
                                        : opts.verbose ? report::Verbosity::Verbose
                                                       : report::Verbosity::Normal;
    report::DisplayOptions display_options = services.display;
    display_options.fd = services.err_fd;
    const auto display = report::Display::create(verbosity, display_options);
    const report::Line root = display->root();

    util::Result<void> result;
    if (command_line.command) {
        result = services.install_hook(command_line.command->force, command_line.command->flags, root);
        if (services.warn_after_init) {
            services.warn_after_init(root);
        }
    } else if (command_line.check) {
        result = services.check(root);
    } else if (command_line.recover) {
        result = services.recover(command_line.recover->id, root);
    } else {
        result = services.run(run_request(opts), root);
    }
    util::checkpoint("run-ended");
    int status = 0;
    if (!result) {
        status = 1;
        if (!already_reported(result.error())) {
            root.add_line("Error: " + result.error().to_string()).set_state(report::LineState::FAILED);
        }
    }
    display->close();
    return status;
}

}  // namespace entry
