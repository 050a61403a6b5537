// unstaged_bench_driver REPO [RUNS]
//
// Times RUNS rounds each, alternating, of: opening REPO and selecting as `--unstaged` does; the
// untracked listing alone (reading the index first); and
// `git status --porcelain=v2 --untracked-files=all` in the same repository, with whatever
// configuration REPO has. Prints one line of medians: selection, listing (with how many
// directories it read and how many it took from the untracked cache), git, and the ratio of the
// selection to git. Both sides pay for loading the index; git also pays for starting a process,
// as a run of ours would.

#include "git/index/index_file.hpp"
#include "git/library.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "selection/file_selection.hpp"
#include "selection/untracked_listing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

git::Repository open(const std::string& repo_dir) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_dir.c_str()) < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", repo_dir.c_str(), git_error_last()->message);
        std::exit(1);
    }
    return git::Repository(raw);
}

std::size_t select_unstaged(const std::string& repo_dir) {
    auto repo = open(repo_dir);
    selection::SelectionMode mode;
    mode.kind = selection::SelectionMode::Kind::Unstaged;
    auto selection = selection::select_files(repo.get(), git::work_dir(repo.get()), false, mode);
    if (!selection) {
        std::fprintf(stderr, "selection failed: %s\n", selection.error().to_string().c_str());
        std::exit(1);
    }
    return selection->paths.size();
}

selection::UntrackedListing list_untracked(const std::string& repo_dir) {
    auto repo = open(repo_dir);
    auto path = git::index_path(repo.get());
    auto index = path ? git::IndexFile::read(*path, git_repository_path(repo.get()))
                      : util::Result<git::IndexFile>(util::fail(path.error()));
    if (!index) {
        std::fprintf(stderr, "index: %s\n", index.error().to_string().c_str());
        std::exit(1);
    }
    auto listing = selection::list_untracked(repo.get(), *index, git::work_dir(repo.get()));
    if (!listing) {
        std::fprintf(stderr, "listing failed: %s\n", listing.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*listing);
}

void git_status(const std::string& repo_dir) {
    const char* argv[] = {"git", "-C", repo_dir.c_str(), "status", "--porcelain=v2", "--untracked-files=all", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (rc == 0 && waitpid(pid, &status, 0) < 0) {
    }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "git status failed\n");
        std::exit(1);
    }
}

template <class Fn>
double time_once(Fn fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string repo_dir = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }

    // One untimed round each, so that both start from the index the other leaves.
    const std::size_t selected = select_unstaged(repo_dir);
    git_status(repo_dir);
    const auto listing = list_untracked(repo_dir);

    std::vector<double> ours;
    std::vector<double> listed;
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(time_once([&] { select_unstaged(repo_dir); }));
        listed.push_back(time_once([&] { list_untracked(repo_dir); }));
        theirs.push_back(time_once([&] { git_status(repo_dir); }));
    }
    std::printf(
        "%zu selected, %zu untracked | --unstaged %.1f ms | listing %.1f ms (%zu read, %zu cached) | "
        "git status %.1f ms | ratio %.2f\n",
        selected, listing.files.size(), median(ours), median(listed), listing.directories_read,
        listing.directories_cached, median(theirs), median(ours) / median(theirs));
    return 0;
}
