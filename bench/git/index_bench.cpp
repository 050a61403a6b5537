// Run: git_index_bench [--benchmark_filter=...]. Builds an index of 100,000 entries in the temp
// directory with the `git` command first (a few seconds), in version 2 and in version 4, then
// reads each with our reader and with libgit2's, side by side.
#include "git/index/index_file.hpp"
#include "git/library.hpp"
#include "git/owners.hpp"

#include <benchmark/benchmark.h>
#include <git2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Both readers check their entry count against this value, so a short or failed read is reported
// rather than timed.
constexpr int entry_count = 100000;

// Runs the command quietly from inside dir; a nonzero exit throws and ends the program before any
// timing.
void sh(const fs::path& dir, const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// A repository whose index lists 100,000 paths in 10,100 directories (no working tree files:
// the readers never look at them), written by git in `version`.
struct Fixture {
    fs::path root;

    // The index is built from a list, not from files: each line gives a mode, an object id, a tab
    // and the path, and every entry shares one id because the readers never look objects up.
    explicit Fixture(int version) {
        std::string templ = (fs::temp_directory_path() / "frondelle-index-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = templ;
        sh(root, "git init -q .");
        std::string lines;
        // Paths follow i: for i = 12345 the path is src/module012/part34/file12345.cpp, because
        // 12345 / 1000 = 12 and (12345 / 10) % 100 = 34.
        for (int i = 0; i < entry_count; ++i) {
            char line[160];
            std::snprintf(line, sizeof line, "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\tsrc/module%03d/part%02d/file%05d.cpp\n",
                          i / 1000, (i / 10) % 100, i);
            lines += line;
        }
        std::ofstream(root / "entries.txt") << lines;
        sh(root, "git update-index --index-info < entries.txt && rm entries.txt");
        // Rewrites the finished index in the requested version; version 4 stores each path
        // compressed against the one before it, so a reader has to undo that.
        sh(root, "git update-index --index-version " + std::to_string(version));
    }
    ~Fixture() { fs::remove_all(root); }
};

// The first call builds both fixtures, whatever the version, because every call passes both
// declarations; any version other than 4 gets the version 2 index.
const Fixture& fixture(int version) {
    static const Fixture v2(2);
    static const Fixture v4(4);
    return version == 4 ? v4 : v2;
}

void BM_OurReader(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Each iteration reads and parses the whole file from disk again.
        auto index = git::IndexFile::read(f.root / ".git/index", f.root / ".git");
        if (!index || index->size() != entry_count) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(index->entries().data());
    }
}

void BM_Libgit2Reader(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        git_index* raw = nullptr;
        if (git_index_open(&raw, (f.root / ".git/index").c_str()) != 0) {
            state.SkipWithError("git_index_open failed");
            return;
        }
        const git::Index index(raw);
        // A forced read reloads from disk, and the count check confirms that every entry arrived.
        if (git_index_read(index.get(), 1) != 0 || git_index_entrycount(index.get()) != entry_count) {
            state.SkipWithError("git_index_read failed");
            return;
        }
    }
}

// The argument is the index version passed to fixture.
BENCHMARK(BM_OurReader)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libgit2Reader)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
