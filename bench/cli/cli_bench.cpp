// What parsing the command line costs a hook call, without the process start-up around it.
#include "cli/parse.hpp"

#include <benchmark/benchmark.h>

namespace {

void parse_default_run(benchmark::State& state) {
    const std::vector<std::string> args{"frondelle"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cli::parse(args));
    }
}
BENCHMARK(parse_default_run);

void parse_typical_options(benchmark::State& state) {
    const std::vector<std::string> args{"frondelle", "--concurrent", "4", "--stash=untracked", "-q",
                                        "--continue-on-error", "--max-arg-length", "131072"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cli::parse(args));
    }
}
BENCHMARK(parse_typical_options);

// `--files` with many paths, as a script passing a file list would call it.
void parse_many_files(benchmark::State& state) {
    std::vector<std::string> args{"frondelle", "--files"};
    for (int i = 0; i < state.range(0); ++i) {
        args.push_back("src/module" + std::to_string(i) + "/file.cpp");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(cli::parse(args));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(parse_many_files)->Arg(1000)->Arg(10000);

void render_long_help(benchmark::State& state) {
    const std::vector<std::string> args{"frondelle", "--help"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cli::parse(args));
    }
}
BENCHMARK(render_long_help);

}  // namespace
