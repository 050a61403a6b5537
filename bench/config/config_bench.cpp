// Matching cost of a configuration against a large repository, and the cost of a whole load.
#include "config/build_tasks.hpp"
#include "config/glob.hpp"
#include "config/load.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Twenty patterns of the kind configurations hold.
const std::vector<std::string> patterns = {
    "*.js",          "*.{ts,tsx}",   "*.css",         "*.scss",        "*.md",
    "src/**/*.py",   "/docs/**",     "*.json",        "lib/*.rb",      "**/test/*.go",
    "*.[ch]",        "*.{cpp,hpp}",  "Makefile",      "*.{yml,yaml}",  "./*.toml",
    "web/**/*.vue",  "*.sh",         "*.min.js",      "packages/*/package.json", "*.{png,jpg,svg}",
};

// Paths shaped like a large monorepo: a few top folders, nested up to six levels, mixed types.
std::vector<fs::path> repository_paths(std::size_t count) {
    static const char* tops[] = {"src", "lib", "docs", "web", "packages", "test", "tools", "vendor"};
    static const char* dirs[] = {"core", "util", "api", "ui", "models", "test", "internal", "assets", "x"};
    static const char* extensions[] = {".js", ".ts", ".tsx", ".py", ".go", ".c", ".h", ".cpp", ".md",
                                       ".json", ".txt", ".rb", ".css", ".png", ".rs", ".java"};
    std::mt19937 random(42);
    std::vector<fs::path> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = tops[random() % std::size(tops)];
        const std::size_t depth = random() % 6;
        for (std::size_t d = 0; d < depth; ++d) {
            path += '/';
            path += dirs[random() % std::size(dirs)];
        }
        path += fmt::format("/file_{}{}", i, extensions[random() % std::size(extensions)]);
        paths.emplace_back(std::move(path));
    }
    return paths;
}

config::TaskTable typical_table() {
    config::TaskTable table;
    for (const std::string& pattern : patterns) {
        table.entries.push_back({pattern, {{"lint --fix", true}}});
    }
    return table;
}

// Everything a configuration costs once its file is parsed: validation, compiling 20 globs and
// matching every path against all of them.
void BM_BuildTasks100kPaths(benchmark::State& state) {
    const auto paths = repository_paths(100'000);
    const config::TaskTable table = typical_table();
    for (auto _ : state) {
        auto tasks = config::build_tasks(table, ".frondelle.yml", "/repo/.frondelle.yml", paths, "/repo");
        benchmark::DoNotOptimize(tasks);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_BuildTasks100kPaths)->Unit(benchmark::kMillisecond);

// The matching alone, through one anchored set per configuration.
void BM_GlobSetMatch100kPaths(benchmark::State& state) {
    std::vector<std::string> paths;
    for (const fs::path& path : repository_paths(100'000)) {
        paths.push_back(path.generic_string());
    }
    std::vector<std::string> globs;
    for (const std::string& pattern : patterns) {
        globs.push_back(config::glob_for_pattern(pattern));
    }
    auto set = config::GlobSet::compile(globs);
    std::vector<int> matches;
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const std::string& path : paths) {
            set->match(path, matches);
            hits += matches.size();
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_GlobSetMatch100kPaths)->Unit(benchmark::kMillisecond);

// For comparison: one regex call per pattern and path.
void BM_OneRegexPerPattern100kPaths(benchmark::State& state) {
    std::vector<std::string> paths;
    for (const fs::path& path : repository_paths(100'000)) {
        paths.push_back(path.generic_string());
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    std::vector<std::unique_ptr<RE2>> regexes;
    for (const std::string& pattern : patterns) {
        regexes.push_back(std::make_unique<RE2>(*config::glob_to_regex(config::glob_for_pattern(pattern)), options));
    }
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const std::string& path : paths) {
            for (const auto& regex : regexes) {
                hits += RE2::FullMatch(path, *regex) ? 1 : 0;
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_OneRegexPerPattern100kPaths)->Unit(benchmark::kMillisecond);

// A configuration of 1,000 patterns, each matching one of 1,000 paths: whole names (kind 0)
// ("file_0042.txt"), name endings ("*.ext42", kind 1) or globs that need the regex engine (2)
// ("src/**/file_0042.*"). Compiling and matching together, as one load pays them.
void BM_BuildTasks1000Patterns(benchmark::State& state) {
    constexpr int count = 1000;
    std::vector<fs::path> paths;
    config::TaskTable table;
    for (int i = 0; i < count; ++i) {
        paths.emplace_back(fmt::format("src/module_{:02}/file_{:04}.ext{}", i / 100, i, i));
        std::string pattern;
        switch (state.range(0)) {
            case 0:
                pattern = fmt::format("file_{:04}.ext{}", i, i);
                break;
            case 1:
                pattern = fmt::format("*.ext{}", i);
                break;
            default:
                pattern = fmt::format("src/**/file_{:04}.*", i);
                break;
        }
        table.entries.push_back({pattern, {{"true", true}}});
    }
    for (auto _ : state) {
        auto tasks = config::build_tasks(table, ".frondelle.yml", "/repo/.frondelle.yml", paths, "/repo");
        if (!tasks || tasks->size() != count) {
            state.SkipWithError("not every pattern matched its file");
            break;
        }
        benchmark::DoNotOptimize(tasks);
    }
}
BENCHMARK(BM_BuildTasks1000Patterns)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind")->Unit(benchmark::kMillisecond);

// A whole load over a tree on disk: 100,000 paths, a configuration at the root and in each
// top folder, so discovery, the directory cache, reading, parsing and matching all count.
void BM_LoadTaskPlan100kPaths(benchmark::State& state) {
    std::string templ = (fs::temp_directory_path() / "frondelle-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path root = templ;
    // The file selection hands paths over sorted byte-wise.
    auto paths = repository_paths(100'000);
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    std::set<fs::path> directories;
    std::string yaml;
    for (const std::string& pattern : patterns) {
        yaml += fmt::format("'{}': lint --fix\n", pattern);
    }
    std::ofstream(root / ".frondelle.yml") << yaml;
    for (const char* top : {"src", "web", "packages"}) {
        fs::create_directories(root / top);
        std::ofstream(root / top / ".frondelle.json") << "{\"*.{js,ts}\": [\"eslint --fix\", \"prettier --write\"]}";
    }
    for (const fs::path& path : paths) {
        for (fs::path dir = path.parent_path(); !dir.empty() && directories.insert(dir).second;) {
            dir = dir.parent_path();
        }
        fs::create_directories(root / path.parent_path());
    }
    state.counters["directories"] = static_cast<double>(directories.size());
    for (auto _ : state) {
        auto plan = config::load_task_plan(paths, root);
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_LoadTaskPlan100kPaths)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
