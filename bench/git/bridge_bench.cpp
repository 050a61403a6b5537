// Run: git_bench [--benchmark_filter=...]. Builds its repositories in the temp directory with
// the `git` command first (a few seconds), then times the bridges on them.
#include "git/abbrev.hpp"
#include "git/library.hpp"
#include "git/merge_file.hpp"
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

// Runs the command from inside dir with its output discarded and throws on any nonzero exit, so a
// fixture that failed to build stops the program before anything is timed.
void sh(const fs::path& dir, const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Binary mode writes the bytes unchanged, which keeps the byte counts in the fast-import stream
// correct.
void write(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

// A repository with `objects` packed blobs and one commit, or a `filter=cat` attribute setup.
struct Fixture {
    fs::path root;
    git::Repository repo;
    git_oid head{};

    // The git command builds everything first, and libgit2 opens the repository only at the end,
    // once the commit and its attributes are in place.
    explicit Fixture(int objects) {
        std::string templ = (fs::temp_directory_path() / "frondelle-git-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = templ;
        sh(root, "git init -q -b main . && git config user.name b && git config user.email b@example.com");
        std::string stream;
        // Each blob is one fast-import record whose data header gives the body's byte count: for i
        // = 7 the body "blob 7\n" is 7 bytes, so the record reads "data 7". No commit refers to
        // these blobs; they only fill the object database that the abbreviation is measured
        // against.
        for (int i = 0; i < objects; ++i) {
            const std::string body = "blob " + std::to_string(i) + "\n";
            stream += "blob\ndata " + std::to_string(body.size()) + "\n" + body;
        }
        write(root / "import.txt", stream);
        sh(root, "git fast-import --quiet < import.txt && rm import.txt");
        // The clean filter runs cat as an outside program, so filtered.cat passes through a filter
        // process while plain.txt, with the same content, does not.
        sh(root, "git config filter.cat.clean cat");
        write(root / ".gitattributes", "*.cat filter=cat\n");
        std::string lines;
        for (int i = 0; i < 2000; ++i) {
            lines += "line " + std::to_string(i) + " of some source file\n";
        }
        write(root / "plain.txt", lines);
        write(root / "filtered.cat", lines);
        sh(root, "git add . && git commit -q -m fixture");
        // The filter must really have run, or the comparison below measures nothing.
        sh(root, "test \"$(git cat-file -p HEAD:filtered.cat | wc -l)\" = 2000 && git check-attr filter filtered.cat | grep -q ': cat$'");
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, root.c_str()) < 0) {
            throw std::runtime_error("cannot open the fixture");
        }
        repo.reset(raw);
        git_reference_name_to_id(&head, raw, "HEAD");
    }
    // The repository handle is released before its directory is removed.
    ~Fixture() {
        repo.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The fixture is built on the first call, before the timed loop of whichever benchmark runs first,
// and all benchmarks share it, so its setup is never timed.
Fixture& fixture() {
    static Fixture f(100000);
    return f;
}

void BM_AbbreviateId(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(git::abbreviate_id(f.repo.get(), f.head));
    }
}
BENCHMARK(BM_AbbreviateId);

// Each iteration reads the file again, filters it where needed and hashes it, producing the same
// blob id every time; the two captures below differ only in the filter.
void BM_BlobFromWorkdir(benchmark::State& state, const char* path) {
    auto& f = fixture();
    git_oid id{};
    for (auto _ : state) {
        if (git_blob_create_from_workdir(&id, f.repo.get(), path) < 0) {
            state.SkipWithError("blob creation failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_BlobFromWorkdir, no_filter, "plain.txt");
BENCHMARK_CAPTURE(BM_BlobFromWorkdir, cat_clean_filter, "filtered.cat");

void BM_TextMerge(benchmark::State& state) {
    auto& f = fixture();
    std::string base;
    for (int i = 0; i < 2000; ++i) {
        base += "line " + std::to_string(i) + " of some source file\n";
    }
    std::string ours = "first line changed\n" + base.substr(base.find('\n') + 1);
    std::string theirs = base.substr(0, base.size() - 5) + "end.\n";
    for (auto _ : state) {
        auto result = git::merge_file(f.repo.get(), f.root,
                                      {.path = "plain.txt", .base = base, .ours = ours, .theirs = theirs},
                                      git::ConflictStyle::Merge);
        if (!result || result->kind != git::MergeResult::Kind::Clean) {
            state.SkipWithError("merge did not come out clean");
            break;
        }
    }
}
BENCHMARK(BM_TextMerge);

}  // namespace

int main(int argc, char** argv) {
    // libgit2 has to be started before any benchmark opens the fixture, and that happens lazily
    // inside the first benchmark run.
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
