// Costs of the status display on large runs: every state change of a big tree, the final frame
// of a live block, plain printing, and measuring and cutting text to the terminal width.

#include "report/display.hpp"
#include "report/text_width.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace {

// Output goes to /dev/null, so writing is paid for but nothing appears, and terminal chooses
// between the live and the plain mode. Width and TERM are fixed here, so results depend on neither
// the real terminal nor the environment.
report::DisplayOptions to_null(bool terminal) {
    report::DisplayOptions options;
    options.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.is_terminal = terminal;
    options.width = 120;
    options.getenv = [](std::string_view name) -> std::optional<std::string> {
        if (name == "TERM") {
            return "xterm-256color";
        }
        return std::nullopt;
    };
    return options;
}

// A run's tree: configurations x patterns x commands, each command started and finished.
void run_tree(report::Display& display, int configs, int patterns, int commands) {
    // Adds configs × patterns × commands command lines: 50 configs give 50 × 10 × 10 = 5,000. The
    // very first command fails and the run ends FAILED, so failure rendering is part of the cost.
    auto run = display.root().add_line("Running tasks for many files");
    run.set_state(report::LineState::STARTED);
    for (int c = 0; c < configs; ++c) {
        auto config = run.add_line("pkg" + std::to_string(c) + "/.frondelle.yml");
        config.set_state(report::LineState::STARTED);
        for (int p = 0; p < patterns; ++p) {
            auto pattern = config.add_line("*.ext" + std::to_string(p));
            // Each pattern line carries a detail and moves from STARTED to COMPLETED, as in a real
            // run.
            pattern.set_detail("40 files");
            pattern.set_state(report::LineState::STARTED);
            for (int k = 0; k < commands; ++k) {
                auto command = pattern.add_line("tool --fix --config shared/settings.json");
                command.set_state(report::LineState::STARTED);
                command.append_output("all good\n");
                command.set_state(c == 0 && p == 0 && k == 0 ? report::LineState::FAILED
                                                             : report::LineState::COMPLETED);
            }
            pattern.set_state(report::LineState::COMPLETED);
        }
        config.set_state(report::LineState::COMPLETED);
    }
    run.set_state(report::LineState::FAILED);
}

void BM_LiveRunThenClose(benchmark::State& state) {
    const int configs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The display is created and closed inside the loop, so the final frame of the live block
        // is timed along with the state changes.
        auto display = report::Display::create(report::Verbosity::Verbose, to_null(true));
        run_tree(*display, configs, 10, 10);
        display->close();
    }
    state.SetItemsProcessed(state.iterations() * configs * 10 * 10);
    state.SetLabel("commands");
}
BENCHMARK(BM_LiveRunThenClose)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_PlainRun(benchmark::State& state) {
    const int configs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Normal verbosity on a non-terminal prints lines plainly, without a live block.
        auto display = report::Display::create(report::Verbosity::Normal, to_null(false));
        run_tree(*display, configs, 10, 10);
        display->close();
    }
    state.SetItemsProcessed(state.iterations() * configs * 10 * 10);
    state.SetLabel("commands");
}
BENCHMARK(BM_PlainRun)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_FitToWidth(benchmark::State& state) {
    // The line mixes colour escapes, multi-byte symbols and wide CJK characters, so its width
    // cannot be found by counting bytes; at 79 columns the line has to be cut.
    const std::string line =
        "      \x1b[32m✔\x1b[0m packages/frontend/src/components/.frondelle.yml ❯ *.{ts,tsx} "
        "\x1b[2m— 1250 files\x1b[0m 日本語";
    for (auto _ : state) {
        benchmark::DoNotOptimize(report::fit_to_width(line, 79));
        benchmark::DoNotOptimize(report::display_width(line));
    }
}
BENCHMARK(BM_FitToWidth);

}  // namespace
