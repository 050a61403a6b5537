// Faults from the system while a run writes: a file-size limit (as a full disk would), a
// directory that became read-only, a file that cannot be read. Each ends with a clear error and
// nothing lost.

#include "crash_support.hpp"

#include <unistd.h>

namespace e2e {
namespace {

// The run's argv as a user without privileges would start it: root reads and writes any file,
// so as root the run becomes "nobody", who is given the repository.
std::vector<std::string> unprivileged(const TempRepo& repo, std::vector<std::string> argv) {
    if (::geteuid() != 0) {
        return argv;
    }
    repo.run({"chown", "-R", "65534:65534", repo.root().parent_path().string()});
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

// Gives the repository back to root after an unprivileged run.
void reclaim(const TempRepo& repo) {
    if (::geteuid() == 0) {
        repo.run({"chown", "-R", "0:0", repo.root().parent_path().string()});
    }
}

// A big partially staged file whose unstaged content cannot be written back under a file-size
// limit: the revert (or the restore after success) names it and keeps the entry, and recover
// puts it back once the limit is gone.
TEST(Faults, AFileSizeLimitWhileWritingLosesNothing) {
    for (const char* command : {"'false'", "'true'"}) {
        SCOPED_TRACE(command);
        TempRepo repo;
        repo.write(".frondelle.yml", std::string("'*.txt': ") + command + "\n");
        repo.commit_files({{"big.txt", "small\n"}});
        repo.write("big.txt", "staged\n");
        repo.git({"add", "big.txt"});
        std::string big = "staged\n";
        while (big.size() < 1024 * 1024) {
            big += "an unstaged line that compresses well\n";
        }
        repo.write("big.txt", big);
        const auto before = test_support::take_snapshot(repo);

        // 256 KiB in dash, which counts blocks of 512 bytes; 512 KiB in shells that count KiB.
        const auto run = repo.run({"sh", "-c", std::string("ulimit -f 512; exec ") + FRONDELLE_BINARY});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "big.txt")) << run.err;
        EXPECT_TRUE(contains(run.err, "File too large")) << run.err;
        const std::string id = recover_id_in(run.err);
        ASSERT_NE(id, "") << run.err;
        ASSERT_EQ(stash_entries(repo).size(), 1u);

        const auto recovered = frondelle(repo, {"recover", id});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        expect_recovered_as_before(repo, before);
    }
}

// The directory of a hidden file becomes read-only while the command runs: the revert names the
// file, keeps the entry, and recover finishes once the directory is writable again.
TEST(Faults, ADirectoryThatBecameReadOnlyLosesNothing) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': ./tools/wait\n");
    repo.write("tools/wait", waiting_command, true);
    repo.git({"add", "tools/wait"});
    repo.commit_files({{"ro/a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("ro/a.txt", "A\n");
    repo.write("b.txt", "B\n");
    repo.git({"add", "ro/a.txt", "b.txt"});
    repo.write("ro/a.txt", "A\nunstaged a\n");
    repo.write("b.txt", "B\nunstaged b\n");

    test_support::ProcessOptions options;
    options.cwd = repo.root();
    options.env = repo.env();
    test_support::BackgroundProcess run(unprivileged(repo, {FRONDELLE_BINARY}), options);
    ASSERT_TRUE(test_support::wait_for_file(repo.root().parent_path() / "started"));
    fs::permissions(repo.root() / "ro", fs::perms(0555));
    repo.write("../go", "1");
    const auto result = run.wait();
    fs::permissions(repo.root() / "ro", fs::perms(0755));
    reclaim(repo);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "ro/a.txt")) << result.err;
    EXPECT_EQ(repo.read("b.txt"), "B\nunstaged b\n");
    const std::string id = recover_id_in(result.err);
    ASSERT_NE(id, "") << result.err;
    const auto recovered = frondelle(repo, {"recover", id});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(repo.read("ro/a.txt"), "A\nunstaged a\n");
    EXPECT_EQ(repo.git({"show", ":ro/a.txt"}), "A\n");
    EXPECT_EQ(stash_entries(repo).size(), 0u);
}

// A dirty file that cannot be read: the run stops before anything is touched.
TEST(Faults, AFileThatCannotBeReadStopsTheRunBeforeAnythingChanges) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    repo.commit_files({{"a.txt", "a\n"}, {"locked.md", "l\n"}});
    repo.write("a.txt", "A\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "A\nunstaged\n");
    repo.write("locked.md", "l\nmine\n");
    set_permissions(repo, "locked.md", 0);
    const auto before = test_support::take_snapshot(repo);
    const auto result = repo.run(unprivileged(repo, {FRONDELLE_BINARY}));
    reclaim(repo);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "Error: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "locked.md")) << result.err;
    EXPECT_TRUE(contains(result.err, "Permission denied")) << result.err;
    EXPECT_EQ(test_support::snapshot_difference(before, test_support::take_snapshot(repo)), "");
}

}  // namespace
}  // namespace e2e
