// The random walk over repository states with git as the oracle (see random_walk.hpp): a fixed
// set of seeds, so that every run of the suite walks the same states, and the shortest step lists
// of the faults the walk has met, each checked the way the walk checks its steps.

#include "random_walk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using random_walk::Step;

// With Range's exclusive end below, the seeds are 1 to 16.
constexpr std::uint64_t seed_count = 16;
// Fewer steps than the 100 the hand-run tool takes by default, which keeps every suite run bounded
// in time.
constexpr int steps_per_seed = 30;

// Whether the cases of faults not fixed yet run too (they are skipped otherwise).
bool run_known_faults() {
    // Only whether the variable is set matters: any value, even an empty one, turns the known
    // cases on.
    return std::getenv("FRONDELLE_RANDOM_WALK_KNOWN") != nullptr;
}

// The seeds whose walk meets a fault not fixed yet, with the fault. A seed leaves this list
// once its walk agrees with git again.
struct KnownFault {
    // The seed whose walk meets the fault.
    std::uint64_t seed;
    // Text shown when the case is skipped.
    const char* fault;
};
// None at present: every seed's walk agrees with git.
const std::vector<KnownFault> known_faults = {};

// Linear search of known_faults that returns the fault text of the seed's entry, or null when
// there is none; an entry whose fault is null never causes a skip.
const char* known_fault(std::uint64_t seed) {
    for (const auto& known : known_faults) {
        if (known.seed == seed && known.fault != nullptr) {
            return known.fault;
        }
    }
    return nullptr;
}

// The test parameter is the seed; the fixture holds no state.
class RandomWalk : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomWalk, EverySelectionAndEveryRunAgreesWithGit) {
    const std::uint64_t seed = GetParam();
    // Skips only a listed seed, and only while FRONDELLE_RANDOM_WALK_KNOWN is unset; with it set,
    // the walk runs and may fail.
    if (const char* fault = known_fault(seed); fault != nullptr && !run_known_faults()) {
        GTEST_SKIP() << "known fault: " << fault;
    }
    random_walk::WalkOptions options;
    options.frondelle = FRONDELLE_BINARY;
    options.seed = seed;
    // run_every keeps its default of 5, so the program really runs at the same steps in every
    // suite run.
    options.steps = steps_per_seed;
    const auto result = random_walk::walk(options);
    // The message, with the seed, the failed check and a replay script, is built only when the
    // expectation fails.
    EXPECT_FALSE(result.failure.has_value()) << random_walk::describe(seed, result);
}

// Names each case "seed1" to "seed16", so one seed can be picked with a filter such as *seed7.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomWalk, ::testing::Range<std::uint64_t>(1, 1 + seed_count),
                         [](const ::testing::TestParamInfo<std::uint64_t>& seed) {
                             return "seed" + std::to_string(seed.param);
                         });

// A shell step. Passing paths such as {"."} makes the step be checked as well by running `--files`
// with them afterwards.
Step shell(std::string text, std::vector<std::string> files_arguments = {}) {
    Step step;
    step.text = std::move(text);
    step.files_arguments = std::move(files_arguments);
    return step;
}

// A real run. The arguments are shell words such as "--stash untracked"; failing makes the
// formatter fail after it has rewritten its files.
Step run(std::string arguments, bool failing) {
    Step step;
    step.kind = Step::Kind::Run;
    step.text = std::move(arguments);
    step.failing = failing;
    return step;
}

// A state the walk reached, written down by hand: the setup and steps, the last one checked.
struct Replay {
    // Becomes the test name, so it must be a valid identifier and unique in the list.
    const char* name;
    // Shown when a known case is skipped.
    const char* fault;  // what went wrong in this state
    // When false the case always runs.
    bool known;         // not fixed yet: skipped unless FRONDELLE_RANDOM_WALK_KNOWN is set
    // Script for the first state, always beginning with hand_setup, optionally with git settings,
    // followed by commits written out by hand.
    std::string setup;
    // Steps made in order; only the state after the last one is checked.
    std::vector<Step> steps;
};

std::vector<Replay> replays() {
    using random_walk::hand_setup;
    // The doubled backslashes reach the shell as \n, so printf writes real line breaks; the commit
    // gives every case a starting history.
    const std::string one_file = "printf 'line 1\\n' > f.txt && git add -A && git commit -q -m initial\n";
    // A conflict on f.txt: both sides changed its only line.
    const std::string conflict =
        "git checkout -q -b side && printf 'side\\n' > f.txt && git commit -q -am side && git checkout -q main && "
        "printf 'line 7 ours\\n' > f.txt && git commit -q -am ours && git merge -q side";
    // Each case's last step decides which check runs: a run is compared with git, and a shell step
    // given paths has its selections and `--files` checked. The conflict script ends in a merge
    // that stops on the conflict and exits nonzero, so cases that go on after it join the next
    // commands with ";" rather than "&&", which would skip them.
    return {
        {"AssumeUnchangedStagedFileInSplitIndex",
         "the command gets, and the run stages, the bytes on disk of an "
         "assume-unchanged file instead of its staged content",
         false,
         hand_setup({"core.splitIndex true"}) + one_file + "git update-index --split-index\n",
         {shell("mkdir d1 && printf 'line 7\\nstaged\\n' > d1/keep && git add d1/keep && "
                "git update-index --assume-unchanged d1/keep && printf 'line 7\\nnot staged\\n' > d1/keep"),
          run("", false)}},
        {"FailedRunWithAssumeUnchangedFileBecomeDirectory",
         "a failed run leaves an index entry for a path that never existed, out of order",
         false,
         hand_setup({"feature.manyFiles true"}) +
             "mkdir 'd 3' && printf 'line 1\\n' > 'd 3/c.md' && git add -A && git commit -q -m initial\n",
         {shell("git rm -q --cached 'd 3/c.md' && rm 'd 3/c.md' && mkdir 'd 3/c.md' && "
                "printf 'line 7\\n' > 'd 3/c.md/inner.txt' && git add 'd 3/c.md/inner.txt' && "
                "git update-index --assume-unchanged 'd 3/c.md/inner.txt' && rm 'd 3/c.md/inner.txt' && "
                "mkdir 'd 3/c.md/inner.txt' && printf 'x\\n' > 'd 3/c.md/inner.txt/inner.txt' && "
                "printf 'line 7\\n' > g.txt && git add g.txt"),
          run("", true)}},
        {"SuccessfulRunWithAssumeUnchangedFileBecomeDirectory",
         "a successful run removes the entry of a staged assume-unchanged file whose path became a directory",
         false,
         hand_setup() + "mkdir 'd 3' && printf 'line 1\\n' > 'd 3/c.md' && git add -A && git commit -q -m initial\n",
         {shell("git rm -q --cached 'd 3/c.md' && rm 'd 3/c.md' && mkdir 'd 3/c.md' && "
                "printf 'line 7\\n' > 'd 3/c.md/inner.txt' && git add 'd 3/c.md/inner.txt' && "
                "git update-index --assume-unchanged 'd 3/c.md/inner.txt' && rm 'd 3/c.md/inner.txt' && "
                "mkdir 'd 3/c.md/inner.txt' && printf 'x\\n' > 'd 3/c.md/inner.txt/inner.txt' && "
                "printf 'line 7\\n' > g.txt && git add g.txt"),
          run("", false)}},
        {"FailedRunDuringAMergeConflict",
         "a failed run resolves the conflicted file to the merge base",
         false,
         hand_setup() + one_file,
         {shell(conflict), run("", true)}},
        {"SuccessfulRunDuringAMergeConflict",
         "the stages of a conflict must stay; the command's changes to the conflicted file are set aside",
         false,
         hand_setup() + one_file,
         {shell(conflict), run("", false)}},
        {"IgnoreFileReadFromTheIndex",
         "an ignore file that is skip-worktree, read by git from the index, is not read",
         false,
         hand_setup() + one_file,
         {shell("printf '*.md\\n' > .gitignore && git add .gitignore && git update-index --skip-worktree .gitignore && "
                "rm .gitignore && printf 'line 1\\n' > notes.md",
                {"."})}},
        {"DirectoryReplacedByALinkOutside",
         "a staged file below a directory that became a link outside is selected, and the configuration outside is "
         "read and its command run",
         false,
         hand_setup() + "mkdir d && printf 'line 1\\n' > d/a.txt && git add -A && git commit -q -m initial\n",
         {shell("printf 'line 7\\n' > d/a.txt && git add d/a.txt && rm -rf d && ln -s ../outside d"), run("", false)}},
        {"DirectoryReplacedByALoopingLink",
         "the configuration lookup fails on a looping link",
         false,
         hand_setup() + "mkdir d && printf 'line 1\\n' > d/a.txt && git add -A && git commit -q -m initial\n",
         {shell("printf 'line 2\\n' > d/a.txt && git add d/a.txt && rm -rf d && ln -s d d", {"."})}},
        {"FailedRunWritesASkipWorktreeFile",
         "a failed run with --stash untracked writes a staged skip-worktree ignore file into the working tree",
         false,
         hand_setup() + "mkdir d && printf 'x\\n' > d/x && " + one_file,
         {shell("printf 'line 7 staged\\n' > f.txt && git add f.txt && printf 'h\\n' > d/.gitignore && "
                "git add -f d/.gitignore && git update-index --skip-worktree d/.gitignore && rm d/.gitignore && "
                "printf 'e/\\n' > .gitignore"),
          run("--stash untracked", true)}},
        {"AssumeUnchangedFileBecomeDirectoryWithUntrackedFile",
         "a successful run cannot put back an untracked file in a directory that replaced an assume-unchanged file",
         false,
         hand_setup() + "mkdir -p a/b && printf 'line 1\\n' > a/b/h && printf 'line 1\\nline 2\\n' > c.txt && "
                        "git add -A && git commit -q -m initial\n",
         {shell("printf 'line 7\\nline 2\\n' > c.txt && git add c.txt && printf 'line 7\\nline 2\\nmore\\n' > c.txt && "
                "git update-index --assume-unchanged a/b/h && rm a/b/h && mkdir a/b/h && "
                "printf 'mine\\n' > a/b/h/inner.txt"),
          run("--stash untracked", false)}},
        {"FailedRunInASparseIndex",
         "a failed run with --stash untracked in a sparse index leaves two entries for a staged file outside the cone",
         false,
         hand_setup({"sparse.expectFilesOutsideOfPatterns true"}) +
             "mkdir a e && printf 'line 1\\n' > a/x.txt && printf 'line 1\\n' > e/f.txt && " + one_file,
         {shell("printf 'line 1\\nline 9\\n' > e/new.txt && printf 'line 7\\n' > a/new.txt && git add e/new.txt "
                "a/new.txt && "
                "git sparse-checkout set --cone --sparse-index a && printf 'u\\n' > a/untracked.txt"),
          run("--stash untracked", true)}},
        {"StagedFileBecomeDirectory",
         "a directory standing where a staged file was is given to the command as the file",
         false,
         hand_setup() + one_file,
         {shell("printf 'line 7\\n' > f.txt && git add f.txt && rm f.txt && mkdir f.txt && printf 'x\\n' > "
                "f.txt/inner.txt && "
                "printf 'line 7\\n' > g.txt && git add g.txt"),
          run("", false)}},
        {"AssumeUnchangedFileEditedWithStashTracked",
         "a successful run with --stash tracked resets an assume-unchanged file's unstaged edits and bits to the index",
         false,
         hand_setup() + "printf 'line 1\\n' > a.txt && " + one_file,
         {shell("git update-index --assume-unchanged a.txt && chmod +x a.txt && printf 'mine\\n' >> a.txt && "
                "printf 'line 7\\n' > f.txt && git add f.txt"),
          run("--stash tracked", false)}},
        {"UnstagedExecutableBit",
         "a successful run fails, taking an unstaged executable bit for an editor's save during the run",
         false,
         hand_setup() + one_file,
         {shell("printf 'line 7\\n' > f.txt && git add f.txt && chmod +x f.txt"), run("", false)}},
        {"ConflictedFileWhoseDirectoryBecameAFile",
         "a run ends in an error reading a conflicted file whose directory a file took",
         false,
         hand_setup() + "mkdir d && printf 'line 1\\n' > d/f.txt && printf 'x\\n' > g.txt && "
                        "git add -A && git commit -q -m initial\n",
         {shell("git checkout -q -b side && printf 'side\\n' > d/f.txt && git commit -q -am side && "
                "git checkout -q main && printf 'line 7 ours\\n' > d/f.txt && git commit -q -am ours && "
                "git merge -q side; rm -rf d && printf 'mine\\n' > d"),
          run("", false)}},
        {"ConflictedFileBelowALoopingLink",
         "the configuration lookup of a conflicted file fails on a looping link that took its directory",
         false,
         hand_setup() + "mkdir d && printf 'line 1\\n' > d/f.txt && printf 'x\\n' > g.txt && "
                        "git add -A && git commit -q -m initial\n",
         {shell("git checkout -q -b side && printf 'side\\n' > d/f.txt && git commit -q -am side && "
                "git checkout -q main && printf 'line 7 ours\\n' > d/f.txt && git commit -q -am ours && "
                "git merge -q side; rm -rf d && ln -s d d",
                {"."})}},
        {"ConflictedFileReplacedByALinkOutside",
         "a conflicted file replaced by a link to a file outside is given to the command",
         true,
         hand_setup() + one_file,
         {shell(conflict + "; rm f.txt && ln -s ../outside/a.txt f.txt"), run("", false)}},
        {"FixMakingOneOfTheUnstagedEdits",
         "a successful run fails, taking a fix that makes one of several unstaged edits for an editor's save",
         true,
         hand_setup() + "printf 'a\\nline 7\\nb\\n' > a.txt && " + one_file,
         {shell("printf 'a\\nline 7\\nb\\nc\\n' > a.txt && git add a.txt && "
                "printf 'top\\na\\nline seven\\nb\\nc\\n' > a.txt"),
          run("", false)}},
        {"FailedRunWithAnUntrackedLinkInASparseDirectory",
         "a failed run with --stash untracked removes an untracked link inside a sparse directory, and the directory",
         true,
         hand_setup({"sparse.expectFilesOutsideOfPatterns true"}) +
             "mkdir a e && printf 'line 1\\n' > a/x && printf 'line 1\\n' > e/f.txt && " + one_file,
         {shell("ln -s ../f.txt e/link && printf 'line 7\\n' > f.txt && git add f.txt && "
                "git sparse-checkout set --cone --sparse-index a"),
          run("--stash untracked", true)}},
        {"UntrackedDirectoryBits",
         "an untracked directory set aside by --stash untracked comes back 0755, not 0700",
         false,
         hand_setup() + one_file,
         {shell(
              "mkdir p && printf 'secret\\n' > p/s.txt && chmod 700 p && printf 'line 7\\n' > f.txt && git add f.txt"),
          run("--stash untracked", false)}},
        {"EmptyDirectoriesAroundADeletedFile",
         "a successful run with --stash tracked removes the user's empty directories around a deleted tracked file",
         true,
         hand_setup() + "mkdir -p a/b && printf 'line 1\\n' > a/b/h && " + one_file,
         {shell("rm a/b/h && chmod 700 a && printf 'line 7\\n' > f.txt && git add f.txt"),
          run("--stash tracked", false)}},
        {"FileInsideASparseDirectory",
         "with a sparse index, a file on disk at a skip-worktree path inside a sparse directory is taken for untracked",
         true,
         hand_setup({"sparse.expectFilesOutsideOfPatterns true"}) +
             "mkdir a e && printf 'line 1\\n' > a/x && printf 'line 1\\n' > e/f.txt && " + one_file +
             "git sparse-checkout set --cone --sparse-index a\n",
         {shell("mkdir e && printf 'line 7\\n' > e/f.txt", {"."})}},
        {"SkipWorktreeFilePresentInASparseCheckout",
         "in a sparse checkout git takes a skip-worktree file present on disk for an ordinary one; the selection "
         "leaves it out",
         true,
         hand_setup() + "mkdir a e && printf 'line 1\\n' > a/x && printf 'line 1\\n' > e/f.txt && " + one_file +
             "git sparse-checkout set --cone a\n",
         {shell("mkdir e && printf 'line 7\\n' > e/f.txt", {"."})}},
    };
}

// gtest names a case by its name, not by its bytes.
void PrintTo(const Replay& replay, std::ostream* out) {
    *out << replay.name;
}

// The parameter is a whole Replay; PrintTo above makes gtest print it by name.
class Replays : public ::testing::TestWithParam<Replay> {};

TEST_P(Replays, TheLastStepAgreesWithGit) {
    const Replay& replay = GetParam();
    // Known cases are skipped unless FRONDELLE_RANDOM_WALK_KNOWN is set, exactly as known seeds
    // are.
    if (replay.known && !run_known_faults()) {
        GTEST_SKIP() << "known fault: " << replay.fault;
    }
    // No check name is given, so a failure of any check after the last step counts.
    const auto failure = random_walk::replay(FRONDELLE_BINARY, replay.setup, replay.steps);
    // gtest evaluates the streamed message only when the expectation fails, and then failure holds
    // a value, so dereferencing it is sound; the message ends with a script that rebuilds the
    // state.
    EXPECT_FALSE(failure.has_value()) << failure->check << ":\n"
                                      << failure->difference << "replay:\n"
                                      << random_walk::replay_script(replay.setup, replay.steps);
}

// replays() is called once, when the cases are registered, and each case is named after its
// Replay's name.
INSTANTIATE_TEST_SUITE_P(Faults, Replays, ::testing::ValuesIn(replays()),
                         [](const ::testing::TestParamInfo<Replay>& replay) { return std::string(replay.param.name); });

}  // namespace
