/*
 * Tests run_program by giving it a Services whose dispatch functions are recorders. Each recorder
 * counts its calls, keeps the request or flags and the display's verbosity it was handed, and
 * returns one preset result. Standard output and error are in-memory streams, and the display is
 * told it is not a terminal and sees an empty environment, so it prints plainly into the captured
 * error stream. The cases check exit statuses, that an "Error: " line appears exactly once unless
 * the run has already shown the error, which service a command line reaches, and how options
 * become the run's request.
 */
#include "main/entry.hpp"

#include "runner/run_error.hpp"
#include "workflow/workflow_error.hpp"
#include "util/unique_fd.hpp"

#include "support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace entry {
namespace {

// An in-memory file standing in for one of the standard streams.
using Capture = test_support::MemoryStream;

// One recorder serves one run_program call; its counters start at zero and its captures stay empty
// until a service is called.
struct Recorder {
    Capture out;
    Capture err;
    int runs = 0;
    int installs = 0;
    int checks = 0;
    // Read from the Line's display, so it shows the verbosity run_program chose from the options,
    // not one the test passed in.
    std::optional<report::Verbosity> verbosity;
    std::vector<std::string> flags;
    std::optional<workflow::RunRequest> request;
    // Returned by every service alike; a default-constructed result is a success.
    util::Result<void> result;

    // The lambdas capture `this`, so the Recorder must outlive the call that uses these services;
    // recover and warn_after_init stay empty, and run_program skips an empty warn_after_init.
    Services services() {
        Services s;
        s.out_fd = out.fd();
        s.err_fd = err.fd();
        // Not a terminal means plain mode, so each line with a change of state is written to
        // err_fd at once and can be counted afterwards.
        s.display.is_terminal = false;
        // No variable is found, so nothing from the test's own environment reaches the renderer.
        s.display.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        s.run = [this](const workflow::RunRequest& r, const report::Line& parent) {
            ++runs;
            request = r;
            verbosity = parent.display()->verbosity();
            return result;
        };
        s.install_hook = [this](bool, const std::vector<std::string>& f, const report::Line& parent) {
            ++installs;
            flags = f;
            verbosity = parent.display()->verbosity();
            return result;
        };
        s.check = [this](const report::Line&) {
            ++checks;
            return result;
        };
        return s;
    }
};

// Counts occurrences that may overlap, because the search restarts one byte after each match:
// "aaa" holds "aa" twice.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(RunProgram, PrintsAnErrorOnceUnlessTheRunHasShownIt) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        util::Result<void> result;
        int status;
        std::string printed;  // empty: no "Error: " line
    };
    // A two-level cause chain; the install case expects its text joined as "failed to write
    // /x/pre-commit: Permission denied".
    const util::Error chain("failed to write /x/pre-commit", util::Error("Permission denied"));
    const std::vector<Case> cases = {
        {"success", {"frondelle"}, {}, 0, ""},
        {"failed tasks", {"frondelle"}, util::fail(runner::run_error_failed()), 1, ""},
        {"cancelled", {"frondelle"}, util::fail(runner::run_error_cancelled()), 1, ""},
        {"restore failure",
         {"frondelle"},
         util::fail(util::Error(workflow::WorkflowError::Restore, "could not restore the working tree")), 1, ""},
        {"other run error", {"frondelle"}, util::fail(util::Error("no repository", util::Error("not found"))), 1,
         "Error: no repository: not found"},
        {"quiet still prints errors", {"frondelle", "-q"}, util::fail(util::Error("boom")), 1, "Error: boom"},
        {"install error", {"frondelle", "init"}, util::fail(chain), 1,
         "Error: failed to write /x/pre-commit: Permission denied"},
        {"broken configurations shown by check",
         {"frondelle", "check"},
         util::fail(util::Error(workflow::WorkflowError::InvalidConfig, "invalid configuration")), 1, ""},
        // Only the exact outcome is silent: a message that merely reads "failed" is printed.
        {"untagged failed", {"frondelle"}, util::fail(util::Error("failed")), 1, "Error: failed"},
    };
    // A fresh Recorder for each case, so counts and captured text never carry over from the
    // previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.result = c.result;
        EXPECT_EQ(run_program(c.args, recorder.services()), c.status);
        const std::string err = recorder.err.text();
        // Error lines go through the display to err_fd only; standard output stays empty in every
        // case.
        EXPECT_EQ(recorder.out.text(), "");
        // An empty `printed` means the error is one the run already showed, so not even a bare
        // "Error: " may appear.
        if (c.printed.empty()) {
            EXPECT_EQ(count(err, "Error: "), 0) << err;
        } else {
            // The exact message appears once and is the only "Error: " line, so a second generic
            // line would fail the count.
            EXPECT_EQ(count(err, c.printed), 1) << err;
            EXPECT_EQ(count(err, "Error: "), 1) << err;
        }
    }
}

TEST(RunProgram, DispatchesWithTheVerbosityOfTheOptions) {
    // In the last case, "-q" follows "--" and belongs to the hook's flags, so this run's own
    // verbosity stays Normal.
    const std::pair<std::vector<std::string>, report::Verbosity> cases[] = {
        {{"frondelle"}, report::Verbosity::Normal},
        {{"frondelle", "-q"}, report::Verbosity::Quiet},
        {{"frondelle", "--verbose"}, report::Verbosity::Verbose},
        {{"frondelle", "init", "--", "-q"}, report::Verbosity::Normal},
    };
    for (const auto& [args, verbosity] : cases) {
        SCOPED_TRACE(args.size());
        Recorder recorder;
        EXPECT_EQ(run_program(args, recorder.services()), 0);
        EXPECT_EQ(recorder.verbosity, verbosity);
    }
    Recorder recorder;
    // Everything after "--" reaches install_hook unchanged, including "-q", and no run is started.
    EXPECT_EQ(run_program({"frondelle", "init", "--force", "--", "--concurrent", "2", "-q"}, recorder.services()), 0);
    EXPECT_EQ(recorder.runs, 0);
    EXPECT_EQ(recorder.installs, 1);
    EXPECT_EQ(recorder.flags, (std::vector<std::string>{"--concurrent", "2", "-q"}));

    // `check` reaches only the check service; neither run nor install_hook is called.
    Recorder check;
    EXPECT_EQ(run_program({"frondelle", "check"}, check.services()), 0);
    EXPECT_EQ(check.runs + check.installs, 0);
    EXPECT_EQ(check.checks, 1);
}

// The command line's options reach the run as its own request.
TEST(RunProgram, TurnsTheOptionsIntoTheRunsRequest) {
    using Kind = selection::SelectionMode::Kind;
    using workflow::StashScope;
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string revision;
        std::vector<std::string> files;
        StashScope stash;
    };
    // Without a file-source option the request keeps the Staged kind. The stash scope defaults to
    // Partial. The byte 0xff in a file name shows that names pass through unchanged.
    const Case cases[] = {
        {{"frondelle"}, Kind::Staged, "", {}, StashScope::Partial},
        {{"frondelle", "--stash", "tracked"}, Kind::Staged, "", {}, StashScope::Tracked},
        {{"frondelle", "--stash", "untracked"}, Kind::Staged, "", {}, StashScope::Untracked},
        {{"frondelle", "--diff", "main...HEAD"}, Kind::Diff, "main...HEAD", {}, StashScope::Partial},
        {{"frondelle", "--unstaged"}, Kind::Unstaged, "", {}, StashScope::Partial},
        {{"frondelle", "--files", "a", "b\xff"}, Kind::Files, "", {"a", "b\xff"}, StashScope::Partial},
        {{"frondelle", "--all"}, Kind::All, "", {}, StashScope::Partial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Recorder recorder;
        EXPECT_EQ(run_program(c.args, recorder.services()), 0);
        // ASSERT rather than EXPECT, because the lines below dereference the request.
        ASSERT_TRUE(recorder.request);
        EXPECT_EQ(recorder.request->selection.kind, c.kind);
        EXPECT_EQ(recorder.request->selection.revision, c.revision);
        EXPECT_EQ(recorder.request->selection.files, c.files);
        EXPECT_EQ(recorder.request->stash, c.stash);
    }
    Recorder recorder;
    // The scalar options are copied straight into the request: 3 becomes concurrent and 4096
    // becomes max_arg_length.
    EXPECT_EQ(run_program({"frondelle", "--concurrent", "3", "--continue-on-error", "--max-arg-length", "4096"},
                          recorder.services()),
              0);
    ASSERT_TRUE(recorder.request);
    EXPECT_EQ(recorder.request->concurrent, 3u);
    EXPECT_TRUE(recorder.request->continue_on_error);
    EXPECT_EQ(recorder.request->max_arg_length, 4096u);
}

TEST(RunProgram, RejectedCommandLinesAndInitFlagsStopBeforeAnyWork) {
    // Each line is rejected, either by the parser or by check_init_flags for the hook's flags,
    // such as a concurrency of zero or two file sources.
    const std::vector<std::string> cases[] = {
        {"frondelle", "-q", "-v"},
        {"frondelle", "-q", "init"},
        {"frondelle", "init", "--", "--concurrent", "0"},
        {"frondelle", "init", "--", "--all", "--files", "x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        Recorder recorder;
        // Status 2 with no service called: rejection happens before any work, and the message goes
        // to the error stream starting with "error: ".
        EXPECT_EQ(run_program(args, recorder.services()), 2);
        EXPECT_EQ(recorder.runs + recorder.installs, 0);
        EXPECT_EQ(recorder.out.text(), "");
        EXPECT_TRUE(recorder.err.text().starts_with("error: ")) << recorder.err.text();
    }

    // Help asked for among the hook's flags is an exit, not an error: status 0, the text on
    // standard output, and no installation.
    Recorder help;
    EXPECT_EQ(run_program({"frondelle", "init", "--", "--help"}, help.services()), 0);
    EXPECT_EQ(help.installs, 0);
    EXPECT_NE(help.out.text().find("frondelle init --"), std::string::npos);
}

}  // namespace
}  // namespace entry
