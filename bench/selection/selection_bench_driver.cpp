// selection_bench_driver REPO [RUNS] [--untracked]
//
// Selects the staged files of REPO once (printing what was found), then times RUNS rounds of
// opening the repository and selecting, and RUNS rounds of
// `git status --porcelain=v2 --untracked-files=no` in the same repository, and prints the
// medians and their ratio. With --untracked the selection also lists untracked files and git
// is run with --untracked-files=all. Both sides pay for loading the index; git also pays for starting a
// process, as a run of ours would.

#include "git/library.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "selection/file_selection.hpp"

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

bool select_once(const std::string& repo_dir, bool untracked, selection::FileSelection* out) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_dir.c_str()) < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", repo_dir.c_str(), git_error_last()->message);
        return false;
    }
    git::Repository repo(raw);
    selection::SelectionMode mode;
    auto selection = selection::select_files(repo.get(), git::work_dir(repo.get()), untracked, mode);
    if (!selection) {
        std::fprintf(stderr, "selection failed: %s\n", selection.error().to_string().c_str());
        return false;
    }
    if (out != nullptr) {
        *out = std::move(*selection);
    }
    return true;
}

bool git_status(const std::string& repo_dir, bool untracked) {
    const char* argv[] = {"git",
                          "-C",
                          repo_dir.c_str(),
                          "status",
                          "--porcelain=v2",
                          untracked ? "--untracked-files=all" : "--untracked-files=no",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class Fn>
std::vector<double> time_runs(int runs, Fn fn) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!fn()) {
            std::exit(1);
        }
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string repo_dir = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool untracked = argc > 3 && std::string(argv[3]) == "--untracked";
    const auto library = git::Library::start();
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().to_string().c_str());
        return 1;
    }

    selection::FileSelection selection;
    if (!select_once(repo_dir, untracked, &selection) || !git_status(repo_dir, untracked)) {
        return 1;
    }
    std::printf("selected %zu paths, %zu changes, %zu modified, %zu deleted, %zu untracked\n",
                selection.paths.size(), selection.changes.size(), selection.modified.size(), selection.deleted.size(),
                selection.untracked.size());

    // Alternate the two so that both see the same cache state.
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        auto a = time_runs(1, [&] { return select_once(repo_dir, untracked, nullptr); });
        auto b = time_runs(1, [&] { return git_status(repo_dir, untracked); });
        ours.push_back(a.front());
        theirs.push_back(b.front());
    }
    const double m_ours = median(ours);
    const double m_git = median(theirs);
    std::printf("select_files (staged%s): median %.1f ms over %d runs\n", untracked ? ", untracked" : "", m_ours,
                runs);
    std::printf("git status --porcelain=v2 --untracked-files=%s: median %.1f ms over %d runs\n",
                untracked ? "all" : "no", m_git, runs);
    std::printf("ratio: %.2f\n", m_ours / m_git);
    return 0;
}
