// What reaches the index: only what the user staged and what the commands made of it. Work the
// run hid from the commands never does, whoever brings it back; the bits that spare git a look at
// a file never decide what is staged; and a failed run leaves the index exactly as it found it,
// conflicts and all.

#include "crash_support.hpp"

#include <fstream>

namespace e2e {
namespace {

const std::string staged_text = "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\n"
                                "line 10\n";
const std::string unstaged_text = "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\n"
                                  "NOT-FOR-THIS-COMMIT\n";

// A formatter that rewrites "line 7" and reports the files it changed.
constexpr const char* formatter =
    "#!/bin/sh\nfor f in \"$@\"; do sed 's/^line 7$/line seven/' \"$f\" > \"$f.new\" && "
    "if cmp -s \"$f\" \"$f.new\"; then rm \"$f.new\"; else mv \"$f.new\" \"$f\"; fi; done\n";

// The formatter, and then an editor saving the buffer it holds (../buffer) over p.txt, as an
// editor does that loaded the file before the run hid its unstaged edits.
constexpr const char* formatter_then_editor =
    "#!/bin/sh\nfor f in \"$@\"; do sed 's/^line 7$/line seven/' \"$f\" > \"$f.new\" && mv \"$f.new\" \"$f\"; done\n"
    "cat ../buffer > p.txt\n";

// p.txt partially staged (a staged edit on line 1, an unstaged one on line 10) and f.txt fully
// staged, with `command` configured for *.txt.
void make_repository(const TempRepo& repo, const char* command) {
    repo.write(".frondelle.yml", "'*.txt': ./tools/cmd\n");
    repo.write("tools/cmd", command, true);
    repo.git({"add", ".frondelle.yml", "tools/cmd"});
    const std::string committed = "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n";
    repo.commit_files({{"p.txt", committed}, {"f.txt", "one\n"}});
    repo.write("p.txt", staged_text);
    repo.write("f.txt", "one\nline 7\n");
    repo.git({"add", "p.txt", "f.txt"});
    repo.write("p.txt", unstaged_text);
}

// An editor saving its buffer over a hidden file while the commands run: the run fails naming
// the file, nothing is staged, and every byte is somewhere (the user's version in the working
// tree, what the editor saved in a stash entry).
TEST(StagedContent, WorkHiddenFromTheCommandsIsNeverStaged) {
    for (const std::string typed : {"", "typed while the commands ran\n"}) {
        SCOPED_TRACE(typed.empty() ? "the buffer as it was" : "a line typed into it");
        TempRepo repo;
        make_repository(repo, formatter_then_editor);
        const std::string saved = unstaged_text + typed;
        std::ofstream(repo.root().parent_path() / "buffer", std::ios::binary) << saved;
        const std::string index_before = repo.git({"ls-files", "--stage"});

        const auto run = frondelle(repo);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "Error: not staging p.txt: changed during the run, it holds unstaged changes "
                                      "that were hidden from the commands"))
            << run.err;
        EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
        EXPECT_EQ(repo.read("p.txt"), unstaged_text);
        EXPECT_EQ(repo.read("f.txt"), "one\nline 7\n");
        EXPECT_EQ(backup_count(repo), 0u);
        if (!typed.empty()) {
            // What the editor wrote exists nowhere else: it is kept in an entry of its own.
            const auto entries = stash_entries(repo);
            ASSERT_EQ(entries.size(), 1u) << run.err;
            EXPECT_EQ(repo.git({"show", entries[0].substr(0, 40) + ":p.txt"}), saved);
        }
        EXPECT_EQ(fsck_problems(repo), "");
    }
}

// The formatter alone: its fix is staged in both files and named, and the unstaged line comes back.
TEST(StagedContent, EveryRunNamesTheFilesWhoseStagedContentChanged) {
    TempRepo repo;
    make_repository(repo, formatter);
    const auto run = frondelle(repo);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "[COMPLETED] Staged the commands' changes to f.txt, p.txt\n")) << run.err;
    EXPECT_EQ(repo.git({"show", ":p.txt"}), "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline seven\n"
                                            "line 8\nline 9\nline 10\n");
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "one\nline seven\n");
    EXPECT_EQ(repo.read("p.txt"), "STAGED line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline seven\nline 8\n"
                                  "line 9\nNOT-FOR-THIS-COMMIT\n");
}

// A staged file marked assume-unchanged whose file on disk holds something else: git shows no
// unstaged change, but the commands get (and the index keeps) what is staged, with its mark.
TEST(StagedContent, AnAssumeUnchangedMarkNeverDecidesWhatIsStaged) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': ./tools/cmd\n");
    repo.write("tools/cmd", formatter, true);
    repo.git({"add", ".frondelle.yml", "tools/cmd"});
    repo.commit_files({{"base.txt", "base\n"}});
    repo.write("keep.txt", "staged\nline 7\n");
    repo.git({"add", "keep.txt"});
    repo.git({"update-index", "--assume-unchanged", "keep.txt"});
    repo.write("keep.txt", "on disk, never staged\n");

    const auto run = frondelle(repo);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(repo.git({"show", ":keep.txt"}), "staged\nline seven\n");
    EXPECT_EQ(repo.git({"ls-files", "-v", "keep.txt"}), "h keep.txt\n");
    EXPECT_EQ(repo.read("keep.txt"), "on disk, never staged\n");
    EXPECT_EQ(backup_count(repo), 0u);
}

// A conflict of a merge in progress, another one already resolved (with its resolve-undo data),
// and a staged file that became a directory: a failing run, and a run killed and then recovered
// after the user resolved the conflict, each leave the index exactly as it was.
TEST(StagedContent, AFailedRunLeavesConflictsAndResolveUndoAsTheyWere) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*': 'false'\n");
    repo.git({"add", ".frondelle.yml"});
    repo.commit_files({{"c.txt", "base\n"}, {"r.txt", "base\n"}, {"a.txt", "a\n"}});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit_files({{"c.txt", "theirs\n"}, {"r.txt", "theirs\n"}, {"a.txt", "a\nmerged in\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "ours\n"}, {"r.txt", "ours\n"}});
    EXPECT_NE(repo.git_result({"merge", "-q", "other"}).status, 0);
    repo.write("r.txt", "resolved\n");
    repo.git({"add", "r.txt"});
    // A file replaced by a directory holding a staged file of the same name.
    repo.git({"rm", "-q", "--cached", "a.txt"});
    repo.remove("a.txt");
    repo.write("a.txt/inner.txt", "inner\n");
    repo.git({"add", "a.txt/inner.txt"});
    const auto state = [&] {
        return repo.git({"ls-files", "--stage"}) + "--\n" + repo.git({"ls-files", "--resolve-undo"});
    };
    const std::string before = state();
    ASSERT_TRUE(contains(before, " 2\tc.txt")) << before;
    ASSERT_TRUE(contains(before, " 1\tr.txt")) << before;  // in the resolve-undo data
    const std::string c_before = repo.read("c.txt");

    const auto run = frondelle(repo);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "the commit is aborted and the files are as they were")) << run.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(repo.read("c.txt"), c_before);
    EXPECT_EQ(fsck_problems(repo), "");

    // Killed while the command runs; then the user resolves the conflict before recovering.
    const auto killed = frondelle_crashing_at(repo, "hidden");
    ASSERT_NE(killed.status, 0) << killed.err;
    repo.write("c.txt", "my resolution\n");
    repo.git({"add", "c.txt"});
    const std::string id = stash_entries(repo).at(0).substr(0, 40);
    const auto recovered = frondelle(repo, {"recover", id});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(repo.read("c.txt"), c_before);
    EXPECT_EQ(fsck_problems(repo), "");
}

}  // namespace
}  // namespace e2e
