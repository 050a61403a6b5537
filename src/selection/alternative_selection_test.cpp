/*
 * Tests the unstaged, all, diff and given-files selection modes against temporary repositories
 * built through TempRepo, comparing the selected paths with what git itself reports. Fixtures
 * build histories with branches, tags, renames, links, skip-worktree and intent-to-add entries so
 * that each filter of a mode can be seen at work, and table-driven cases run under SCOPED_TRACE so
 * that a failure names its input. Later tests check that nothing beyond a symbolic link is
 * selected, that a skip-worktree ignore file still applies, and that only the modes comparing the
 * working tree rewrite the index, and then only its stat data.
 */
#include "selection/file_selection.hpp"

#include "support/selection_fixture.hpp"
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using selection::SelectionError;
using selection::SelectionMode;
using selection_test::as_list;
using selection_test::select;
using test_support::TempRepo;
using Paths = std::vector<std::string>;

// A diff-mode selection for `revision`, with every other field left at its default.
SelectionMode diff_mode(const std::string& revision) {
    SelectionMode mode;
    mode.kind = SelectionMode::Kind::Diff;
    mode.revision = revision;
    return mode;
}

// A files-mode selection for the paths as the user would type them.
SelectionMode files_mode(std::vector<std::string> files) {
    SelectionMode mode;
    mode.kind = SelectionMode::Kind::Files;
    mode.files = std::move(files);
    return mode;
}

// main:    c0 --- cm (changes m.txt)
//            \.
// feature:    c1 --- c2 (HEAD)
class DiffSelection : public ::testing::Test {
protected:
    // Builds the history drawn above, then changes the working tree so that some files changed in
    // a range can no longer be worked on.
    void SetUp() override {
        repo.commit_files({{"a.txt", "a\n"},
                           {"b.txt", "b\n"},
                           {"c.txt", "c\n"},
                           {"d.txt", "d\n"},
                           {"e.txt", "e\n"},
                           {"f.txt", "f\n"},
                           {"m.txt", "m\n"},
                           {"old.txt", "o\n"},
                           {"tolink.txt", "t\n"}},
                          "c0");
        // An annotated tag, so "v0" must be peeled from tag to commit to tree.
        repo.git({"tag", "-a", "-m", "zero", "v0"});
        repo.git({"checkout", "-q", "-b", "feature"});
        repo.write("a.txt", "a1\n");
        repo.write("c.txt", "c1\n");
        repo.write("d.txt", "d1\n");
        repo.write("e.txt", "e1\n");
        repo.write("f.txt", "f1\n");
        repo.write("n.txt", "n\n");
        repo.write("run.sh", "r\n", true);
        repo.remove("tolink.txt");
        // tolink.txt becomes a link in c1; its new mode is not a regular file, so no range selects
        // it.
        repo.symlink("a.txt", "tolink.txt");
        repo.git({"rm", "-q", "b.txt"});
        // Without rename detection the range shows old.txt deleted, which is skipped, and
        // renamed.txt added, which is selected.
        repo.git({"mv", "old.txt", "renamed.txt"});
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", "c1"});
        // c2 adds only g.txt, so "HEAD~1" selects just that file.
        repo.commit_files({{"g.txt", "g\n"}}, "c2");
        repo.git({"checkout", "-q", "main"});
        // main moves on past the fork point, so ranges measured from main see m.txt.
        repo.commit_files({{"m.txt", "m on main\n"}}, "cm");
        repo.git({"checkout", "-q", "feature"});

        // Changed in the range, but no longer a file the run could work on.
        repo.remove("c.txt");
        repo.git({"rm", "-q", "--cached", "d.txt"});
        repo.git({"update-index", "--skip-worktree", "e.txt"});
        repo.remove("f.txt");
        repo.write("f.txt/inside.txt", "i\n");
        // Uncommitted work plays no part.
        repo.write("a.txt", "uncommitted\n");
        repo.write("staged.txt", "s\n");
        repo.git({"add", "staged.txt"});
    }
    TempRepo repo;
};

TEST_F(DiffSelection, SelectsFilesChangedByEachRevisionForm) {
    const Paths branch{"a.txt", "g.txt", "n.txt", "renamed.txt", "run.sh"};
    const Paths since_main{"a.txt", "g.txt", "m.txt", "n.txt", "renamed.txt", "run.sh"};
    struct Case {
        std::string revision;
        Paths expected;
    };
    // "HEAD" compares HEAD with itself and so is empty; "main" compares main with HEAD, so m.txt
    // appears. In "HEAD..main" the changes run backwards: b.txt, c.txt and old.txt are filtered
    // out by the index or disk checks, g.txt, n.txt, renamed.txt and run.sh count as deleted,
    // tolink.txt is a link on disk, which leaves a.txt and m.txt. The three-dot forms measure from
    // the fork point c0, so "main...HEAD" is the branch's own changes and "HEAD...main" is m.txt
    // alone.
    const Case cases[] = {
        {"HEAD", {}},
        {"HEAD~1", {"g.txt"}},
        {"HEAD~2", branch},
        {"v0", branch},
        {repo.rev_parse("HEAD~2"), branch},
        {"main", since_main},
        {"main..HEAD", since_main},
        {"main..", since_main},
        {"HEAD..main", {"a.txt", "m.txt"}},
        {"main...HEAD", branch},
        {"main...", branch},
        {"v0...feature", branch},
        {"HEAD...main", {"m.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        auto selection = select(repo, diff_mode(c.revision));
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_EQ(as_list(selection->paths), c.expected);
        // A diff selection fills only the path set.
        EXPECT_TRUE(selection->changes.empty() && selection->modified.empty() && selection->deleted.empty() &&
                    selection->untracked.empty());
    }
}

TEST_F(DiffSelection, RejectsWhatIsNotARange) {
    // Each spelling that is_not_a_range catches, including the numbered "main^-1" and a suffix
    // after an ancestry step.
    for (const char* revision : {"^main", "main^!", "main^@", "main^-", "main^-1", "HEAD~1^!"}) {
        SCOPED_TRACE(revision);
        auto selection = select(repo, diff_mode(revision));
        ASSERT_FALSE(selection);
        EXPECT_TRUE(selection.error().is(SelectionError::NotARange));
        // The message names the revision and carries no cause.
        EXPECT_EQ(selection.error().to_string(), std::string(revision) + " is not a diff range");
    }
}

TEST_F(DiffSelection, FailsToResolveBadRevisions) {
    // An orphan branch shares no history with feature, so "feature...lonely" has no merge base.
    repo.git({"checkout", "-q", "--orphan", "lonely"});
    repo.git({"commit", "-q", "-m", "unrelated"});
    const std::string lonely = repo.rev_parse("lonely");
    const std::string feature = repo.rev_parse("feature");
    repo.git({"checkout", "-q", "-f", "feature"});
    struct Case {
        std::string revision;
        std::string cause;  // empty: any cause
    };
    const Case cases[] = {
        {"no-such-branch", ""},
        {"main..no-such-branch", ""},
        {"feature...lonely",
         "Could not find a merge-base between commits " + feature + " and " + lonely},
        {"HEAD:a.txt", ""},  // a blob has no tree
    };
    // Every failure shares one message; the cause is compared only where the case gives one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        auto selection = select(repo, diff_mode(c.revision));
        ASSERT_FALSE(selection);
        EXPECT_TRUE(selection.error().is(SelectionError::Revspec));
        EXPECT_EQ(selection.error().message(), "failed to resolve revision " + c.revision);
        ASSERT_NE(selection.error().cause(), nullptr);
        if (!c.cause.empty()) {
            EXPECT_EQ(selection.error().cause()->to_string(), c.cause);
        }
    }
}

// On an orphan branch HEAD is unborn, so a single revision has nothing to be compared with.
TEST(DiffSelectionCases, SingleRevisionNeedsAResolvableHead) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    repo.git({"branch", "kept"});
    repo.git({"checkout", "-q", "--orphan", "empty"});
    auto selection = select(repo, diff_mode("kept"));
    ASSERT_FALSE(selection);
    EXPECT_TRUE(selection.error().is(SelectionError::Revspec));
}

TEST(UnstagedSelection, SelectsModifiedAndUntrackedRegularFiles) {
    TempRepo repo;
    repo.commit_files({{".gitignore", "*.log\n"},
                       {"all-staged.txt", "s\n"},
                       {"deleted.txt", "d\n"},
                       {"edited.txt", "e\n"},
                       {"exec.sh", "x\n"},
                       {"file2link.txt", "f\n"},
                       {"skip.txt", "s\n"},
                       {"assumed.txt", "a\n"}});
    // link2file is committed as a link and later replaced by a regular file, which makes it a type
    // change.
    repo.symlink("edited.txt", "link2file");
    repo.git({"add", "link2file"});
    repo.git({"commit", "-q", "-m", "link"});

    // Staged and unchanged since, so the working tree matches the index and it is not selected.
    repo.write("all-staged.txt", "s2\n");
    repo.git({"add", "all-staged.txt"});
    repo.remove("deleted.txt");
    repo.write("edited.txt", "e2\n");
    repo.write("exec.sh", "x\n", true);
    repo.remove("file2link.txt");
    // Replaced by a link: the working tree mode decides, and a link is not selected.
    repo.symlink("edited.txt", "file2link.txt");
    repo.remove("link2file");
    repo.write("link2file", "now a file\n");
    // Skip-worktree and assume-unchanged entries are left out although both files were edited.
    repo.git({"update-index", "--skip-worktree", "skip.txt"});
    repo.write("skip.txt", "hidden edit\n");
    repo.git({"update-index", "--assume-unchanged", "assumed.txt"});
    repo.write("assumed.txt", "an edit git does not look for\n");
    repo.write("ita.txt", "i\n");
    repo.write("ita-empty.txt", "");
    // Intent-to-add entries are selected, the empty one included.
    repo.git({"add", "-N", "ita.txt", "ita-empty.txt"});
    repo.write("new/one.txt", "1\n");
    repo.write("new/deeper/two.txt", "2\n");
    repo.write("debug.log", "ignored\n");
    // An untracked link is not a regular file.
    repo.symlink("edited.txt", "new-link");
    repo.write("nested/x.txt", "x\n");
    // A repository of its own inside the tree: nothing in it is listed as untracked.
    repo.run({"git", "init", "-q", "nested"});

    auto selection = select(repo, selection_test::mode_of(SelectionMode::Kind::Unstaged));
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->paths), (Paths{"edited.txt", "exec.sh", "ita-empty.txt", "ita.txt", "link2file",
                                                 "new/deeper/two.txt", "new/one.txt"}));
    EXPECT_TRUE(selection->modified.empty() && selection->untracked.empty() && selection->deleted.empty());
}

// Deleted, skip-worktree, link and submodule entries drop out; a file that became a directory
// drops out but the untracked file inside it is selected.
TEST(AllSelection, SelectsTrackedAndUntrackedRegularFilesOnly) {
    TempRepo repo;
    repo.commit_files({{".gitignore", "*.log\n"},
                       {"kept.txt", "k\n"},
                       {"deleted.txt", "d\n"},
                       {"skip.txt", "s\n"},
                       {"nowdir.txt", "n\n"}});
    repo.write("run.sh", "r\n", true);
    repo.symlink("kept.txt", "link");
    repo.git({"add", "run.sh", "link"});
    repo.write("sub/s.txt", "s\n");
    repo.run({"git", "init", "-q", "sub"});
    // A gitlink (mode 160000) entry for sub, pointing at HEAD's commit.
    repo.git({"update-index", "--add", "--cacheinfo", "160000," + repo.rev_parse("HEAD") + ",sub"});
    repo.git({"update-index", "--skip-worktree", "skip.txt"});
    repo.remove("deleted.txt");
    repo.remove("nowdir.txt");
    repo.write("nowdir.txt/inner.txt", "i\n");  // untracked, inside what used to be a file
    repo.write("untracked.txt", "u\n");
    repo.write("deep/er/file.txt", "f\n");
    repo.write("debug.log", "ignored\n");
    repo.symlink("kept.txt", "untracked-link");

    auto selection = select(repo, selection_test::mode_of(SelectionMode::Kind::All));
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->paths), (Paths{".gitignore", "deep/er/file.txt", "kept.txt", "nowdir.txt/inner.txt",
                                                 "run.sh", "untracked.txt"}));
}

// A failed merge leaves the conflicted file with an index entry per stage; the selection lists it
// once.
TEST(AllSelection, ConflictedPathCountsOnce) {
    TempRepo repo;
    repo.commit_files({{"c.txt", "base\n"}});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit_files({{"c.txt", "theirs\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "ours\n"}});
    EXPECT_NE(repo.git_result({"merge", "-q", "other"}).status, 0);
    auto selection = select(repo, selection_test::mode_of(SelectionMode::Kind::All));
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->paths), (Paths{"c.txt"}));
}

class FilesSelection : public ::testing::Test {
protected:
    void SetUp() override {
        repo.commit_files({{".gitignore", "*.log\n"},
                           {"a.txt", "a\n"},
                           {"b.txt", "b\n"},
                           {"sub/x.txt", "x\n"},
                           {"sub/deep/y.txt", "y\n"},
                           {"subway.txt", "s\n"}});
        repo.write("sub/new.txt", "untracked\n");
        repo.write("sub/skip.log", "ignored\n");
        fs::create_directories(outside / "elsewhere");
        repo.write("../elsewhere/f.txt", "outside\n");
        outside = repo.root().parent_path();
        // A link from outside into sub, one to the whole repository, one inside the tree leading
        // outside it, and one pointing at itself.
        fs::create_symlink(repo.root() / "sub", outside / "into-sub");
        fs::create_symlink(repo.root(), outside / "repo-link");
        fs::create_symlink(outside / "elsewhere", repo.root() / "out-link");
        fs::create_symlink(outside / "loop", outside / "loop");
    }
    TempRepo repo;
    fs::path outside;
};

TEST_F(FilesSelection, ResolvesTypedPathsIntoTheWorkingTree) {
    struct Case {
        const char* name;
        std::vector<std::string> typed;
        fs::path cwd;  // relative to the temporary directory
        Paths expected;
    };
    // Thirty "../" climb past the filesystem root; the test expects the climb to stop there, so
    // appending the repository's path from the root lands back in the tree.
    std::string dotdots;
    for (int i = 0; i < 30; ++i) {
        dotdots += "../";
    }
    const Paths everything{".gitignore", "a.txt", "b.txt", "sub/deep/y.txt", "sub/new.txt", "sub/x.txt", "subway.txt"};
    // Duplicates collapse, a file named outright is kept even when ignored, a directory expands to
    // git's listing and so leaves sub/skip.log out, and "." means the current directory wherever
    // that is.
    const Case cases[] = {
        {"dot and dot-dot", {"./a/../b.txt"}, "repo", {"b.txt"}},
        {"dot-dot past the root",
         {dotdots + repo.root().relative_path().string() + "/sub/../a.txt"},
         "repo",
         {"a.txt"}},
        {"absolute", {(repo.root() / "sub/x.txt").string()}, "repo", {"sub/x.txt"}},
        {"twice", {"a.txt", "a.txt", "./a.txt"}, "repo", {"a.txt"}},
        {"an ignored file named", {"sub/skip.log"}, "repo", {"sub/skip.log"}},
        // A directory stands for the files git lists below it, tracked and untracked alike.
        {"directory", {"sub"}, "repo", {"sub/deep/y.txt", "sub/new.txt", "sub/x.txt"}},
        {"directory with a slash", {"sub/", "sub/x.txt"}, "repo", {"sub/deep/y.txt", "sub/new.txt", "sub/x.txt"}},
        {"the root itself", {"."}, "repo", everything},
        {"the current directory", {"."}, "repo/sub/deep", {"sub/deep/y.txt"}},
        {"from a subdirectory", {"x.txt", "../b.txt"}, "repo/sub", {"b.txt", "sub/x.txt"}},
        {"link into the tree", {(outside / "into-sub/x.txt").string()}, "", {"sub/x.txt"}},
        {"current directory is a link to the tree", {"a.txt"}, "repo-link", {"a.txt"}},
        {"given order does not matter", {"sub/x.txt", "b.txt", "a.txt"}, "repo", {"a.txt", "b.txt", "sub/x.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current directory is taken relative to the temporary directory holding the
        // repository.
        auto selection = select(repo, files_mode(c.typed), false, outside / c.cwd);
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_EQ(as_list(selection->paths), c.expected);
    }
}

TEST_F(FilesSelection, PathsOutsideTheTreeOrMissingAreErrorsNamingThem) {
    // Each case follows the valid "a.txt", so the error must come from the second path and name it
    // as typed.
    const std::pair<std::string, std::string> cases[] = {
        {"../elsewhere/f.txt", "path ../elsewhere/f.txt is outside the working tree"},
        {"..", "path .. is outside the working tree"},
        {"missing.txt", "path missing.txt does not exist"},
        {"a.txt/x", "path a.txt/x does not exist"},
        // What a link inside the tree leads to is not in it, for git as for us.
        {"out-link/f.txt", "path out-link/f.txt is beyond the symbolic link out-link"},
    };
    for (const auto& [typed, message] : cases) {
        SCOPED_TRACE(typed);
        auto selection = select(repo, files_mode({"a.txt", typed}));
        ASSERT_FALSE(selection);
        EXPECT_TRUE(selection.error().is(SelectionError::Path));
        EXPECT_EQ(selection.error().to_string(), message);
    }
}

// The link points at itself, so resolution gives up after too many links and reports it as the
// cause of a Path error.
TEST_F(FilesSelection, LinkLoopIsAPathError) {
    const std::string typed = (outside / "loop/x.txt").string();
    auto selection = select(repo, files_mode({"a.txt", typed}));
    ASSERT_FALSE(selection);
    EXPECT_TRUE(selection.error().is(SelectionError::Path));
    EXPECT_EQ(selection.error().message(), "failed to resolve path " + typed);
    ASSERT_NE(selection.error().cause(), nullptr);
    EXPECT_EQ(selection.error().cause()->message(), "more than 32 symbolic links");
}

// A current directory that no longer exists makes the working directory fail to resolve before any
// path is looked at.
TEST_F(FilesSelection, UnreadableCurrentDirectoryIsAWorkdirError) {
    const fs::path before = fs::current_path();
    const fs::path doomed = outside / "doomed";
    fs::create_directories(doomed);
    fs::current_path(doomed);
    fs::remove(doomed);
    auto handle = selection_test::open_repo(repo);
    auto selection = selection::select_files(handle.get(), git::work_dir(handle.get()), false, files_mode({"a.txt"}));
    // Restored before the assertions, so that a failing one does not leave later tests in a
    // removed directory.
    fs::current_path(before);
    ASSERT_FALSE(selection);
    EXPECT_TRUE(selection.error().is(SelectionError::Workdir));
    EXPECT_EQ(selection.error().message(), "failed to resolve the working directory");
    EXPECT_NE(selection.error().cause(), nullptr);
}

// The lines of `text`, for comparing git's answers with a selection.
Paths lines(const std::string& text) {
    // Splits on newlines without producing an empty last element: "a\nb\n" goes start 0 to end 1
    // giving "a", start 2 to end 3 giving "b", then start 4 equals the size and the loop stops. A
    // last line without a newline is kept; empty text gives an empty list.
    Paths out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Directories of tracked files that became links (one leading outside, one looping): git takes
// their files as deleted and the links as untracked files, and so does every mode, so that no
// command is ever given a path through a link.
TEST(Selection, NothingBeyondASymbolicLinkIsSelected) {
    TempRepo repo;
    repo.commit_files({{"d/a.txt", "a\n"}, {"d/sub/b.txt", "b\n"}, {"loop/x.txt", "x\n"}, {"keep.txt", "k\n"}}, "c0");
    repo.commit_files({{"d/a.txt", "a1\n"}, {"loop/x.txt", "x1\n"}, {"keep.txt", "k1\n"}}, "c1");
    repo.write("d/a.txt", "staged\n");
    repo.write("loop/x.txt", "staged\n");
    repo.write("keep.txt", "staged\n");
    // Staged changes under both directories, so the staged mode has something to report before
    // they are replaced by links.
    repo.git({"add", "d/a.txt", "loop/x.txt", "keep.txt"});
    repo.write("keep.txt", "unstaged\n");
    repo.write("../elsewhere/a.txt", "outside\n");
    repo.write("../elsewhere/sub/b.txt", "outside\n");
    repo.write("../elsewhere/new.txt", "outside\n");
    repo.remove("d");
    repo.symlink("../elsewhere", "d");
    repo.remove("loop");
    // A link named loop pointing at itself, which loops on resolution.
    repo.symlink("loop", "loop");

    // git's view, which every mode below follows. (The looping link makes git's comparison fail
    // on loop/x.txt, which it then leaves out; we take it as deleted, as any path beyond a link.)
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", "--diff-filter=D"})), (Paths{"d/a.txt", "d/sub/b.txt"}));
    // Both links count as untracked files, not as directories.
    EXPECT_EQ(lines(repo.git({"ls-files", "--others"})), (Paths{"d", "loop"}));
    const Paths staged = lines(repo.git({"diff", "--cached", "--name-only"}));
    EXPECT_EQ(staged, (Paths{"d/a.txt", "keep.txt", "loop/x.txt"}));

    // Every mode that looks at the disk finds only keep.txt a regular file it can reach.
    const std::pair<SelectionMode, Paths> modes[] = {
        {selection_test::mode_of(SelectionMode::Kind::All), {"keep.txt"}},
        {selection_test::mode_of(SelectionMode::Kind::Unstaged), {"keep.txt"}},
        {diff_mode("HEAD~1"), {"keep.txt"}},
    };
    for (const auto& [mode, expected] : modes) {
        SCOPED_TRACE(static_cast<int>(mode.kind));
        auto selection = select(repo, mode, true);
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_EQ(as_list(selection->paths), expected);
    }

    // The default mode selects what is staged; the files beyond a link are deleted ones, which a
    // run does not give the commands.
    auto staged_selection = select(repo, selection_test::mode_of(SelectionMode::Kind::Staged), true);
    ASSERT_TRUE(staged_selection) << staged_selection.error().to_string();
    EXPECT_EQ(as_list(staged_selection->paths), staged);
    // loop/x.txt is reported deleted, although git's own diff leaves it out.
    EXPECT_EQ(as_list(staged_selection->deleted), (Paths{"d/a.txt", "d/sub/b.txt", "loop/x.txt"}));
    EXPECT_EQ(as_list(staged_selection->untracked), (Paths{"d", "loop"}));

    // Named on the command line, such a path is an error, as `git add` refuses it.
    const std::pair<const char*, const char*> given[] = {
        {"d/a.txt", "path d/a.txt is beyond the symbolic link d"},
        {"d/sub", "path d/sub is beyond the symbolic link d"},
        {"loop/x.txt", "path loop/x.txt is beyond the symbolic link loop"},
    };
    for (const auto& [typed, message] : given) {
        SCOPED_TRACE(typed);
        auto selection = select(repo, files_mode({"keep.txt", typed}));
        ASSERT_FALSE(selection);
        EXPECT_TRUE(selection.error().is(SelectionError::Path));
        EXPECT_EQ(selection.error().to_string(), message);
    }
    // The file the link leads to is unchanged.
    EXPECT_EQ(repo.read("../elsewhere/a.txt"), "outside\n");
}

// A `.gitignore` that a sparse checkout keeps out of the working tree still holds: git reads it
// from the index, and so do the modes that list untracked files.
TEST(Selection, SkipWorktreeIgnoreFileIsReadFromTheIndex) {
    // sub/.gitignore is skip-worktree and gone from disk; it ignores secret*, and re-includes
    // keep.log although the root ignore file excludes *.log.
    TempRepo repo;
    repo.commit_files({{".gitignore", "*.log\n"}, {"sub/.gitignore", "secret*\n!keep.log\n"}, {"sub/t.txt", "t\n"}});
    repo.git({"update-index", "--skip-worktree", "sub/.gitignore"});
    repo.remove("sub/.gitignore");
    for (const char* file : {"sub/secret.txt", "sub/keep.log", "sub/other.log", "sub/plain.txt"}) {
        repo.write(file, "u\n");
    }
    EXPECT_EQ(lines(repo.git({"ls-files", "--others", "--exclude-standard"})), (Paths{"sub/keep.log", "sub/plain.txt"}));

    // The ignore rules read from the index hold in every mode that lists untracked files, and in a
    // directory typed on the command line.
    const std::pair<SelectionMode, Paths> modes[] = {
        {selection_test::mode_of(SelectionMode::Kind::Unstaged), {"sub/keep.log", "sub/plain.txt"}},
        {selection_test::mode_of(SelectionMode::Kind::All), {".gitignore", "sub/keep.log", "sub/plain.txt", "sub/t.txt"}},
        {files_mode({"sub"}), {"sub/keep.log", "sub/plain.txt", "sub/t.txt"}},
    };
    for (const auto& [mode, expected] : modes) {
        SCOPED_TRACE(static_cast<int>(mode.kind));
        auto selection = select(repo, mode);
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_EQ(as_list(selection->paths), expected);
    }
}

// Everything under `dir` with its size and modification time, to see that nothing was written.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
    // lstat keeps links from being followed; the modification time is folded into nanoseconds so
    // that a rewrite within the same second still shows.
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        lstat(item.path().c_str(), &st);
        out[item.path().string()] = {
            static_cast<std::uintmax_t>(st.st_size),
            static_cast<std::int64_t>(sys::mtime(st).tv_sec) * 1000000000 + sys::mtime(st).tv_nsec};
    }
    return out;
}

// The modes that compare the working tree refresh the index as `git status` does; the others
// write nothing at all.
TEST(SelectionWrites, NothingButRefreshedStatData) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"touched.txt", "t\n"}, {"gone.txt", "g\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_files({{"a.txt", "a2\n"}});
    repo.write("a.txt", "edited\n");
    repo.write("new.txt", "n\n");
    repo.git({"add", "new.txt"});
    repo.remove("gone.txt");
    repo.write("untracked.txt", "u\n");
    // Stat data a refresh would rewrite, in an index not written in the files' second.
    repo.run({"touch", "-d", "2001-01-01", "touched.txt"});
    const auto quiet_status = [&] {
        // GIT_OPTIONAL_LOCKS=0 keeps git status from refreshing the index itself, so only the
        // selection's writes can show.
        return repo.run({"git", "status", "--porcelain=v2"}, {}, {{"GIT_OPTIONAL_LOCKS", "0"}}).out;
    };
    const std::string status_before = quiet_status();
    const std::string stage_before = repo.git({"ls-files", "--stage"});

    const std::string index_before = repo.read(".git/index");
    const auto before = snapshot(repo.root());
    // For these modes the index must stay byte for byte as it was, with and without the untracked
    // flag.
    std::vector<SelectionMode> modes{diff_mode("main"), diff_mode("main...side"), files_mode({"a.txt"}),
                                     selection_test::mode_of(SelectionMode::Kind::All)};
    for (const auto& mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode.kind));
        for (bool untracked : {false, true}) {
            auto selection = select(repo, mode, untracked);
            ASSERT_TRUE(selection) << selection.error().to_string();
            EXPECT_FALSE(selection->paths.empty());
            EXPECT_EQ(repo.read(".git/index"), index_before);
            EXPECT_EQ(snapshot(repo.root()), before);
        }
    }

    for (const auto kind : {SelectionMode::Kind::Unstaged, SelectionMode::Kind::Staged}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto selection = select(repo, selection_test::mode_of(kind), true);
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_FALSE(selection->paths.empty());
        auto after = snapshot(repo.root());
        auto expected = before;
        // The index file and its directory are left out of the comparison, since writing the index
        // can change both.
        for (const auto* name : {"/.git", "/.git/index"}) {
            after.erase(repo.root().string() + name);
            expected.erase(repo.root().string() + name);
        }
        EXPECT_EQ(after, expected);
        // Staged content and status are as before: the refresh changed only stat data.
        EXPECT_EQ(repo.git({"ls-files", "--stage"}), stage_before);
        EXPECT_EQ(quiet_status(), status_before);
        // The touched file's entry now records the time it was touched at.
        struct stat st {};
        ASSERT_EQ(lstat((repo.root() / "touched.txt").c_str(), &st), 0);
        const std::string debug = repo.git({"ls-files", "--debug", "touched.txt"});
        // The debug listing prints "mtime: seconds:nanoseconds"; the entry must now hold the
        // touched file's seconds.
        EXPECT_NE(debug.find("mtime: " + std::to_string(sys::mtime(st).tv_sec) + ":"), std::string::npos) << debug;
    }
}

}  // namespace
