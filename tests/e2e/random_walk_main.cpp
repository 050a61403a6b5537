// The random walk at length, for a developer to run by hand: many seeds, many steps each, every
// failure described with a script that replays it, shrunk to the steps it needs on request.
//
//   random_walk [--seeds N] [--first SEED] [--steps N] [--shrink] [--frondelle PATH]
//   random_walk --state REPO [--failing] [--frondelle PATH]
//       one run on a copy of REPO, checked the same way (--failing: the command fails)

#include "random_walk.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Drives the random walk by hand in one of two modes. With --state it checks one real run on a
// copy of the given repository and exits. Otherwise it walks each seed from --first up to --first
// plus --seeds minus one, printing one line for a walk that agrees with git and the full
// description of one that does not, and, with --shrink, the cut-down steps and their replay
// script. It exits with 0 when nothing differs, 1 when anything does and 2 on a usage error.
int main(int argc, char** argv) {
    random_walk::WalkOptions options;
    options.frondelle = FRONDELLE_BINARY;
    // Longer than the suite's bounded walk; --steps replaces it.
    options.steps = 100;
    // With the defaults the seeds are 1000 to 1099, none of which is among the suite's seeds 1 to
    // 16.
    std::uint64_t first = 1000;
    std::uint64_t seeds = 100;
    bool shrink = false;
    std::string state;
    bool failing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that takes a value matches only when another argument follows, so a trailing
        // "--steps" falls through to the usage message.
        const bool has_value = i + 1 < argc;
        if (arg == "--seeds" && has_value) {
            seeds = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--first" && has_value) {
            first = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--steps" && has_value) {
            options.steps = std::atoi(argv[++i]);
        } else if (arg == "--frondelle" && has_value) {
            options.frondelle = argv[++i];
        } else if (arg == "--state" && has_value) {
            state = argv[++i];
        } else if (arg == "--failing") {
            failing = true;
        } else if (arg == "--shrink") {
            shrink = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seeds N] [--first SEED] [--steps N] [--shrink] [--frondelle PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    // --state wins over the seed options, which are then ignored; --failing has an effect only
    // here.
    if (!state.empty()) {
        random_walk::Step run;
        // The step's text stays empty, so the program runs with no arguments.
        run.kind = random_walk::Step::Kind::Run;
        run.failing = failing;
        const auto failure = random_walk::check_state(options.frondelle, state, run);
        std::printf("%s", failure ? (failure->check + ":\n" + failure->difference).c_str() : "no difference\n");
        return failure ? 1 : 0;
    }
    std::uint64_t failed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        options.seed = seed;
        auto result = random_walk::walk(options);
        if (!result.failure) {
            std::printf("seed %llu: %zu steps, no difference\n", static_cast<unsigned long long>(seed),
                        result.steps.size());
            // Flushed after each seed so progress shows while a long run is still going, even
            // through a pipe.
            std::fflush(stdout);
            continue;
        }
        ++failed;
        std::printf("%s", random_walk::describe(seed, result).c_str());
        if (shrink) {
            // Shrinking keeps only removals after which this same check still fails, so the shrunk
            // list is replayed against that check.
            const auto fewer =
                random_walk::shrink(options.frondelle, result.setup, result.steps, result.failure->check);
            // The replay prints the difference left after shrinking, or "(no longer fails)" when
            // the shrunk list no longer fails.
            const auto again = random_walk::replay(options.frondelle, result.setup, fewer, result.failure->check);
            std::printf("shrunk to %zu of %zu steps, after which %s:\n%s%s", fewer.size(), result.steps.size(),
                        result.failure->check.c_str(), again ? again->difference.c_str() : "(no longer fails)\n",
                        random_walk::replay_script(result.setup, fewer).c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%llu of %llu seeds found a difference (%.0f s)\n", static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(seeds), seconds);
    // Any failing seed makes the exit status 1.
    return failed == 0 ? 0 : 1;
}
