/*
 * Checks the staged-mode file selection against git itself. Each test builds a throwaway
 * repository in some index and working-tree state, runs the selection, and compares its path sets
 * and index changes with git status, rev-parse, diff --cached or libgit2's own index reading.
 * git_view turns porcelain v2 status into reference modified, deleted and untracked sets.
 * change_for finds one IndexChange by path, and describe flattens a whole selection into text so
 * two runs can be compared. The StagedSelection fixture's SetUp builds one repository holding many
 * states side by side, rebuilt for each of its tests, while the other tests each build a small
 * repository for a single case.
 */
#include "selection/file_selection.hpp"

#include "support/selection_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using selection::FileSelection;
using selection::IndexChange;
using selection::SelectionMode;
using selection_test::as_list;
using selection_test::select;
using test_support::TempRepo;

// Shorthand for the mode most tests use; Unstaged is named in full where both modes are compared.
constexpr auto Staged = SelectionMode::Kind::Staged;

// Parses `git status --porcelain=v2 -z` into the working-tree sets git itself reports.
struct GitView {
    // Paths whose worktree column is M, T or A, plus every unmerged path whatever its columns.
    util::RepoPathSet modified;
    // Paths whose worktree column is D: still in the index but gone from disk.
    util::RepoPathSet deleted;
    // Untracked files only; the directory record a nested repository produces is dropped.
    util::RepoPathSet untracked;
};

// -z ends every record with NUL so paths need no unquoting, and --no-renames keeps a moved file as
// two plain records. --untracked-files=all names each file instead of its directory, and
// GIT_OPTIONAL_LOCKS=0 keeps status from writing a refreshed index, which the tests later inspect.
GitView git_view(const TempRepo& repo) {
    const auto result = repo.run({"git", "status", "--porcelain=v2", "-z", "--no-renames", "--untracked-files=all",
                                  "--ignore-submodules=all"},
                                 {}, {{"GIT_OPTIONAL_LOCKS", "0"}});
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_EQ(result.status, 0) << result.err;
    GitView view;
    std::size_t start = 0;
    // Under -z each record, the last one included, ends in NUL, so find lands on the current
    // record's terminator.
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\0', start);
        const std::string record = result.out.substr(start, end - start);
        start = end + 1;
        if (record.starts_with("? ")) {
            const std::string path = record.substr(2);
            if (!path.ends_with("/")) {  // a nested repository
                view.untracked.insert(path);
            }
            continue;
        }
        // "1 XY sub mH mI mW hH hI path" and "u XY sub m1 m2 m3 mW h1 h2 h3 path"
        const int fields = record.starts_with("1 ") ? 8 : record.starts_with("u ") ? 10 : -1;
        if (fields < 0) {
            continue;
        }
        std::size_t pos = 0;
        for (int i = 0; i < fields; ++i) {
            pos = record.find(' ', pos) + 1;
        }
        const std::string path = record.substr(pos);
        // Index 3 is Y, the worktree half of the XY pair that follows the type letter and a space.
        const char worktree = record[3];
        // Intent-to-add entries show A in the worktree column, so they land in modified, as do
        // type changes such as a file turned symlink.
        if (record[0] == 'u' || worktree == 'M' || worktree == 'T' || worktree == 'A') {
            view.modified.insert(path);
        } else if (worktree == 'D') {
            view.deleted.insert(path);
        }
    }
    return view;
}

// Returns a copy of the first change recorded for path, found by linear scan, or nullopt when the
// selection holds no change for it.
std::optional<IndexChange> change_for(const FileSelection& selection, const std::string& path) {
    for (const auto& change : selection.changes) {
        if (change.path == path) {
            return change;
        }
    }
    return std::nullopt;
}

// Each test gets its own TempRepo, built afresh by SetUp.
class StagedSelection : public ::testing::Test {
protected:
    // One repository holding every kind of staged and unstaged state side by side.
    void SetUp() override {
        repo.commit_files({{".gitignore", "*.log\n"},
                           {"full.txt", "1\n"},
                           {"partial.txt", "1\n2\n"},
                           {"gone.txt", "g\n"},
                           {"touched.txt", "t\n"},
                           {"mode.sh", "m\n"},
                           {"del.txt", "d\n"},
                           {"old.txt", "o\n"},
                           {"skip.txt", "s\n"},
                           {"skipgone.txt", "s\n"},
                           {"typechange.txt", "x\n"},
                           {"unstaged.txt", "u\n"},
                           {"d/f.txt", "f\n"}},
                          "base");
        // The committed symlink stays unchanged, so it must appear in no set and produce no
        // change.
        repo.symlink("full.txt", "link");
        repo.git({"add", "link"});
        repo.git({"commit", "-q", "-m", "link"});

        // Fully staged: the worktree matches the index, so only paths and a Modified change hold
        // it.
        stage("full.txt", "1 changed\n");
        // Staged, then edited again, so it is in both paths and modified.
        stage("partial.txt", "1x\n2\n");
        repo.write("partial.txt", "1x\n2y\n");
        // A staged edit whose file is then removed: selected, yet also deleted in the worktree.
        stage("gone.txt", "g2\n");
        repo.remove("gone.txt");
        // Only the mtime moves; equal content must keep it out of every set.
        repo.run({"touch", "-d", "2001-01-01", "touched.txt"});
        // Staging just the executable bit yields a Modified change whose mode goes from 0100644 to
        // 0100755.
        repo.write("mode.sh", "m\n", true);
        repo.git({"add", "mode.sh"});
        // A staged removal and, with renames off, a move that shows as old.txt Deleted plus
        // new.txt Added.
        repo.git({"rm", "-q", "del.txt"});
        repo.git({"mv", "old.txt", "new.txt"});
        // skip-worktree hides worktree state: skip.txt keeps its staged change, but its later edit
        // and skipgone.txt's removal appear in no set.
        stage("skip.txt", "s2\n");
        repo.git({"update-index", "--skip-worktree", "skip.txt", "skipgone.txt"});
        repo.write("skip.txt", "s3 unstaged\n");
        repo.remove("skipgone.txt");
        // A file replaced by a symlink without staging: git reports a type change, which counts as
        // modified with no index change.
        repo.remove("typechange.txt");
        repo.symlink("full.txt", "typechange.txt");
        repo.write("unstaged.txt", "u2\n");
        // A staged symlink yields an Added change but is not among paths, which hold only regular
        // files.
        repo.symlink("full.txt", "newlink");
        repo.git({"add", "newlink"});
        // A tracked directory replaced by a link to a directory holding the same names.
        repo.remove("d");
        repo.write("real/f.txt", "f\n");
        repo.symlink("real", "d");
        // Intent-to-add entries are recorded with no content staged, so git lists them as worktree
        // additions.
        repo.write("ita.txt", "content\n");
        repo.write("ita-empty.txt", "");
        repo.git({"add", "-N", "ita.txt", "ita-empty.txt"});
        // Files two levels down are listed one by one, not as their directory.
        repo.write("untracked/a.txt", "a\n");
        repo.write("untracked/b/c.txt", "c\n");
        // Matches *.log in .gitignore, so it must not be listed as untracked.
        repo.write("build.log", "ignored\n");
        repo.write("nested/x.txt", "x\n");
        // A nested repository is not untracked content of this one: neither nested nor
        // nested/x.txt is in any set.
        repo.run({"git", "init", "-q", "nested"});
        // A dangling symlink is still an untracked entry.
        repo.symlink("nowhere", "ulink");
        // A submodule whose checkout is not the commit the index records.
        repo.write("sub/s.txt", "s\n");
        repo.run({"git", "init", "-q", "sub"});
        repo.run({"git", "-C", "sub", "add", "s.txt"});
        repo.run({"git", "-C", "sub", "commit", "-q", "-m", "sub"});
        // This HEAD is the outer repository's commit, not the one sub has checked out, so the
        // gitlink added below names a commit the submodule's checkout differs from.
        const std::string head = repo.rev_parse("HEAD");
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
        // Names chosen for byte order: 'B' (0x42) sorts before 'a' (0x61), and in "a.txt" against
        // "a/b" '.' (0x2E) sorts before '/' (0x2F).
        for (const char* name : {"B.txt", "a.c", "a.txt", "a/b"}) {
            stage(name, "new\n");
        }
    }

    // "--" keeps git add from reading a path as an option.
    void stage(const std::string& path, const std::string& content) const {
        repo.write(path, content);
        repo.git({"add", "--", path});
    }

    TempRepo repo;
};

TEST_F(StagedSelection, SortsEveryPathIntoItsSets) {
    // The final true asks for the untracked set as well.
    auto selection = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(selection) << selection.error().to_string();

    using Kind = IndexChange::Kind;
    // One row per path: whether each of the four sets should hold it, and the kind of change
    // expected, nullopt meaning none.
    struct Case {
        const char* path;
        bool in_paths, in_modified, in_deleted, in_untracked;
        std::optional<Kind> change;
    };
    const Case cases[] = {
        {"full.txt", true, false, false, false, Kind::Modified},
        {"partial.txt", true, true, false, false, Kind::Modified},
        {"gone.txt", true, false, true, false, Kind::Modified},
        {"touched.txt", false, false, false, false, std::nullopt},
        {"mode.sh", true, false, false, false, Kind::Modified},
        {"del.txt", false, false, false, false, Kind::Deleted},
        {"old.txt", false, false, false, false, Kind::Deleted},
        {"new.txt", true, false, false, false, Kind::Added},
        {"skip.txt", false, false, false, false, Kind::Modified},
        {"skipgone.txt", false, false, false, false, std::nullopt},
        {"typechange.txt", false, true, false, false, std::nullopt},
        {"unstaged.txt", false, true, false, false, std::nullopt},
        {"link", false, false, false, false, std::nullopt},
        {"newlink", false, false, false, false, Kind::Added},
        {"d/f.txt", false, false, true, false, std::nullopt},
        {"d", false, false, false, true, std::nullopt},
        {"real/f.txt", false, false, false, true, std::nullopt},
        {"ita-empty.txt", false, true, false, false, Kind::Added},  // intent to add: nothing staged
        {"untracked/a.txt", false, false, false, true, std::nullopt},
        {"untracked/b/c.txt", false, false, false, true, std::nullopt},
        {"build.log", false, false, false, false, std::nullopt},
        {"nested", false, false, false, false, std::nullopt},
        {"nested/x.txt", false, false, false, false, std::nullopt},
        {"ulink", false, false, false, true, std::nullopt},
        {"sub", false, false, false, false, Kind::Added},
        {"a/b", true, false, false, false, Kind::Added},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(selection->paths.contains(c.path), c.in_paths);
        EXPECT_EQ(selection->modified.contains(c.path), c.in_modified);
        EXPECT_EQ(selection->deleted.contains(c.path), c.in_deleted);
        EXPECT_EQ(selection->untracked.contains(c.path), c.in_untracked);
        const auto change = change_for(*selection, c.path);
        // Presence is compared on its own so an unexpected change fails as well as a missing one;
        // kinds are compared only when both exist.
        EXPECT_EQ(change.has_value(), c.change.has_value());
        if (change && c.change) {
            EXPECT_EQ(change->kind, *c.change);
        }
    }
    // ita.txt has content on disk yet nothing staged: modified, but not selected.
    EXPECT_TRUE(selection->modified.contains("ita.txt"));
    EXPECT_FALSE(selection->paths.contains("ita.txt"));

    // The same working-tree facts as git's own status (which ignores skip-worktree entries too).
    const GitView git = git_view(repo);
    EXPECT_EQ(as_list(selection->modified), as_list(git.modified));
    EXPECT_EQ(as_list(selection->deleted), as_list(git.deleted));
    EXPECT_EQ(as_list(selection->untracked), as_list(git.untracked));
}

TEST_F(StagedSelection, ChangesCarryIndexPositionsModesAndIds) {
    // Calls select_files directly with the untracked flag off, to compare against the run with it
    // on further down.
    auto handle = selection_test::open_repo(repo);
    auto selection = selection::select_files(handle.get(), git::work_dir(handle.get()), false,
                                          selection_test::mode_of(Staged));
    ASSERT_TRUE(selection) << selection.error().to_string();
    // The library's own reading of the file (this index is one it can read) as the reference.
    git_index* raw = nullptr;
    // Opens the index file separately from the selection's reading, so entry_position can be
    // checked against libgit2's entry order.
    ASSERT_EQ(git_index_open(&raw, (repo.root() / ".git/index").c_str()), 0);
    git::Index index(raw);

    for (const auto& change : selection->changes) {
        SCOPED_TRACE(change.path);
        // Copied at once: git_oid_tostr_s returns a per-thread buffer that the next call
        // overwrites.
        const std::string id = git_oid_tostr_s(&change.id);
        // A deleted path has no index entry, so its id is checked against HEAD's blob and its
        // entry_position is not looked up.
        if (change.kind == IndexChange::Kind::Deleted) {
            EXPECT_EQ(id, repo.rev_parse("HEAD:" + change.path));
            continue;
        }
        const git_index_entry* entry = git_index_get_byindex(index.get(), change.entry_position);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->path), change.path);
        EXPECT_EQ(change.mode, entry->mode);
        // ":path" names the stage-0 blob in the index, which the change's id must equal.
        EXPECT_EQ(id, repo.rev_parse(":" + change.path));
        if (change.kind == IndexChange::Kind::Modified) {
            EXPECT_EQ(std::string(git_oid_tostr_s(&change.previous_id)), repo.rev_parse("HEAD:" + change.path));
        }
    }
    const auto mode = change_for(*selection, "mode.sh");
    ASSERT_TRUE(mode);
    // Git's modes: 0100644 regular file, 0100755 executable, 0160000 gitlink.
    EXPECT_EQ(mode->previous_mode, 0100644U);
    EXPECT_EQ(mode->mode, 0100755U);
    ASSERT_TRUE(change_for(*selection, "sub"));
    EXPECT_EQ(change_for(*selection, "sub")->mode, 0160000U);

    // The untracked flag adds the untracked set and changes nothing else.
    EXPECT_TRUE(selection->untracked.empty());
    auto with_untracked = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(with_untracked);
    EXPECT_EQ(as_list(with_untracked->paths), as_list(selection->paths));
    EXPECT_EQ(as_list(with_untracked->modified), as_list(selection->modified));
    EXPECT_EQ(as_list(with_untracked->deleted), as_list(selection->deleted));
    EXPECT_EQ(with_untracked->changes.size(), selection->changes.size());
}

// Everything a selection says, in one comparable text.
std::string describe(const FileSelection& selection) {
    std::string out;
    for (const auto& change : selection.changes) {
        out += fmt::format("change {} {} {:o} {} {:o} {}\n", static_cast<int>(change.kind), change.path, change.mode,
                           git_oid_tostr_s(&change.id), change.previous_mode,
                           std::string(git_oid_tostr_s(&change.previous_id)));
    }
    for (const auto& [name, set] : {std::pair{"path", &selection.paths}, std::pair{"modified", &selection.modified},
                                    std::pair{"deleted", &selection.deleted},
                                    std::pair{"untracked", &selection.untracked}}) {
        for (const auto& path : *set) {
            out += fmt::format("{} {}\n", name, path);
        }
    }
    return out;
}

TEST_F(StagedSelection, EveryIndexFormGitWritesSelectsTheSame) {
    // Reference output taken before the index is rewritten; each form below is applied on top of
    // the previous one.
    auto baseline = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(baseline) << baseline.error().to_string();
    struct Form {
        const char* name;
        std::vector<std::string> command;
        bool split;
    };
    // Version 4 prefix-compresses paths, split keeps entries in a shared index plus a smaller one,
    // the untracked cache adds an extension, and the fourth form returns to a single version 3
    // file.
    const Form forms[] = {
        {"version 4", {"git", "update-index", "--index-version", "4"}, false},
        {"split", {"git", "update-index", "--split-index"}, true},
        {"split with untracked cache", {"git", "update-index", "--untracked-cache"}, true},
        {"whole again, version 3", {"git", "update-index", "--no-split-index", "--index-version", "3"}, false},
        // Every entry recorded in the second the index was written: all racily clean.
        {"racy", {"touch", "-r", ".gitignore", ".git/index"}, false},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Runs in the repository root, since the racy form names .git/index relatively.
        const auto changed = repo.run(form.command, repo.root());
        ASSERT_EQ(changed.status, 0) << changed.err;
        // rev-parse --shared-index-path prints a path only while the index is split.
        const bool split = !repo.git({"rev-parse", "--shared-index-path"}).empty();
        EXPECT_EQ(split, form.split);
        auto selection = select(repo, selection_test::mode_of(Staged), true);
        ASSERT_TRUE(selection) << selection.error().to_string();
        EXPECT_EQ(describe(*selection), describe(*baseline));
        const GitView git = git_view(repo);
        EXPECT_EQ(as_list(selection->modified), as_list(git.modified));
        EXPECT_EQ(as_list(selection->deleted), as_list(git.deleted));
        // A refresh written back keeps the index in the form it had.
        EXPECT_EQ(!repo.git({"rev-parse", "--shared-index-path"}).empty(), split);
        // The object store must still pass fsck after whatever the selection wrote.
        EXPECT_EQ(repo.git_result({"fsck", "--no-dangling"}).status, 0);
    }
}

TEST_F(StagedSelection, PathsIterateInByteOrder) {
    auto selection = select(repo, selection_test::mode_of(Staged));
    ASSERT_TRUE(selection);
    // Byte order: B.txt first and a.txt before a/b. Symlinks, staged deletions, and files changed
    // only in the worktree are absent.
    EXPECT_EQ(as_list(selection->paths),
              (std::vector<std::string>{"B.txt", "a.c", "a.txt", "a/b", "full.txt", "gone.txt", "mode.sh",
                                        "new.txt", "partial.txt"}));
}

TEST(StagedSelectionCases, LargeIndexAgreesWithGit) {
    // Enough entries for the working tree to be examined in several slices at once.
    TempRepo repo;
    // 60 directories of 100 files: 6000 entries.
    for (int d = 0; d < 60; ++d) {
        for (int f = 0; f < 100; ++f) {
            repo.write(fmt::format("d{}/f{}.txt", d, f), fmt::format("{}\n", d * 100 + f));
        }
    }
    repo.git({"add", "."});
    repo.git({"commit", "-q", "-m", "many"});
    // Only mtimes change, so none of these three may be modified.
    repo.run({"touch", "-d", "2001-01-01", "d0/f1.txt", "d29/f99.txt", "d45/f1.txt"});  // touched only
    // The first and last entries in byte order and the two around the middle, where slices meet.
    for (const char* path : {"d0/f0.txt", "d35/f99.txt", "d36/f0.txt", "d9/f99.txt"}) {
        repo.write(path, "edited\n");
    }
    repo.remove("d44/f50.txt");
    // A directory replaced by a symlink to a sibling: all 100 of its tracked files count as
    // deleted.
    repo.remove("d31");
    repo.symlink("d32", "d31");
    // A file replaced by a directory of the same name counts as deleted too.
    repo.remove("d33/f7.txt");
    repo.write("d33/f7.txt/inside", "a directory now\n");

    auto selection = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->modified), (std::vector<std::string>{"d0/f0.txt", "d35/f99.txt", "d36/f0.txt",
                                                                      "d9/f99.txt"}));
    // 102 = d44/f50.txt + 100 files under d31 + d33/f7.txt.
    EXPECT_EQ(selection->deleted.size(), 102U);
    const GitView git = git_view(repo);
    EXPECT_EQ(as_list(selection->modified), as_list(git.modified));
    EXPECT_EQ(as_list(selection->deleted), as_list(git.deleted));
    EXPECT_EQ(as_list(selection->untracked), as_list(git.untracked));
}

TEST(StagedSelectionCases, ConeSparseIndexAgreesWithGit) {
    TempRepo repo;
    repo.commit_files({{"in/a.txt", "1\n2\n"}, {"in/b.txt", "b\n"}, {"out/x.txt", "x\n"}, {"out/deep/y.txt", "y\n"},
                       {"top.txt", "t\n"}});
    // A commit whose changes outside the cone the index keeps while HEAD goes back: the sparse
    // directory entry's tree then differs from HEAD's.
    repo.commit_files({{"out/x.txt", "x2\n"}, {"out/new.txt", "n\n"}});
    // Only in/ and top-level files stay checked out; out/ collapses to a single sparse directory
    // entry.
    repo.git({"sparse-checkout", "set", "--cone", "--sparse-index", "in"});
    // The soft reset moves HEAD back but keeps the index, leaving out/x.txt Modified and
    // out/new.txt Added inside that sparse entry.
    repo.git({"reset", "-q", "--soft", "HEAD~1"});
    // ls-files --sparse shows the collapsed directory as "out/" only when the index really is
    // sparse.
    ASSERT_NE(repo.git({"ls-files", "--sparse"}).find("out/\n"), std::string::npos) << "not a sparse index";
    repo.write("in/a.txt", "1x\n2\n");
    repo.git({"add", "in/a.txt"});
    repo.write("in/a.txt", "1x\n2y\n");  // partially staged
    repo.write("in/b.txt", "b2\n");
    repo.write("in/c.txt", "c\n");
    repo.git({"add", "in/c.txt"});
    // Top-level files are always inside a cone, so this is an ordinary worktree edit.
    repo.write("top.txt", "t2\n");

    auto selection = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(selection) << selection.error().to_string();
    // The staged changes under out/ are not in paths; only the two staged files inside the cone
    // are.
    EXPECT_EQ(as_list(selection->paths), (std::vector<std::string>{"in/a.txt", "in/c.txt"}));
    const GitView git = git_view(repo);
    EXPECT_EQ(as_list(selection->modified), as_list(git.modified));
    EXPECT_EQ(as_list(selection->deleted), as_list(git.deleted));
    EXPECT_EQ(as_list(selection->untracked), as_list(git.untracked));
    // The staged changes are git's own, those inside the sparse directory included.
    std::string ours;
    for (const auto& change : selection->changes) {
        // Indexes "ADM" by the kind's integer, which gives git's letters only while Added, Deleted
        // and Modified are 0, 1 and 2.
        ours += fmt::format("{}\t{}\n", "ADM"[static_cast<int>(change.kind)], change.path);
    }
    // git prints name-status lines in path order, so the changes must come in that order as well.
    EXPECT_EQ(ours, repo.git({"diff", "--cached", "--name-status", "--no-renames"}));
    const auto x = change_for(*selection, "out/x.txt");
    ASSERT_TRUE(x);
    EXPECT_EQ(std::string(git_oid_tostr_s(&x->id)), repo.rev_parse(":out/x.txt"));
    EXPECT_EQ(std::string(git_oid_tostr_s(&x->previous_id)), repo.rev_parse("HEAD:out/x.txt"));
    // Still sparse after a run that may have written refreshed stat data back.
    EXPECT_NE(repo.git({"ls-files", "--sparse"}).find("out/\n"), std::string::npos);
}

// Attributes that convert make the comparison look each candidate's filters up; the library
// must then take them from the index we read, not from a file it cannot parse.
TEST(StagedSelectionCases, ConvertingAttributesInASplitIndex) {
    TempRepo repo;
    // *.txt is normalized to LF, while sub/ turns text conversion off for .dat files.
    repo.commit_files({{".gitattributes", "*.txt text eol=lf\n"}, {"a.txt", "a\n"}, {"b.txt", "b\n"},
                       {"sub/.gitattributes", "*.dat -text\n"}, {"sub/c.dat", "c\n"}});
    repo.git({"update-index", "--split-index"});
    // Stat data no longer match, so these must be hashed through their filters to prove them
    // unchanged.
    repo.run({"touch", "-d", "2001-01-01", "a.txt", "sub/c.dat"});  // candidates for hashing
    // CRLF is normalized under eol=lf, but the added line still makes b.txt changed.
    repo.write("b.txt", "b\r\nchanged\r\n");
    for (const auto kind : {SelectionMode::Kind::Staged, SelectionMode::Kind::Unstaged}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto selection = select(repo, selection_test::mode_of(kind), false);
        ASSERT_TRUE(selection) << selection.error().to_string();
        // Staged mode reports worktree changes in modified; unstaged mode puts them in paths.
        const auto& changed = kind == Staged ? selection->modified : selection->paths;
        EXPECT_EQ(as_list(changed), (std::vector<std::string>{"b.txt"}));
    }
    EXPECT_EQ(as_list(git_view(repo).modified), (std::vector<std::string>{"b.txt"}));
    // The split form survives both runs.
    EXPECT_FALSE(repo.git({"rev-parse", "--shared-index-path"}).empty());
}

TEST(StagedSelectionCases, UntrackedListingFollowsIgnoreRules) {
    TempRepo repo;
    repo.commit_files({{".gitignore", "*.log\n!keep.log\nbuild/\n/rooted.txt\ncache/*\n!cache/wanted\n"},
                       {"docs/.gitignore", "*.tmp\n"}});
    // A force-added file in an ignored directory: tracked, yet new files beside it stay ignored.
    repo.write("build/tracked.txt", "forced in\n");
    repo.git({"add", "-f", "build/tracked.txt"});
    repo.git({"commit", "-q", "-m", "forced"});
    // info/exclude patterns apply like .gitignore ones; with no slash this one matches at any
    // depth.
    repo.write(".git/info/exclude", "excluded.txt\n");
    for (const char* path : {"a.log", "keep.log", "deep/b.log", "build/new.txt", "out/build/x.txt", "rooted.txt",
                             "sub/rooted.txt", "cache/junk", "cache/wanted", "docs/x.tmp", "x.tmp", "excluded.txt",
                             "deep/excluded.txt", "plain/file.txt", "empty-dir/.keep-me-not"}) {
        repo.write(path, "u\n");
    }
    // Empty directories are not listed, whether created empty or emptied after a write.
    std::filesystem::create_directories(repo.root() / "really-empty");
    repo.remove("empty-dir/.keep-me-not");

    auto selection = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->untracked), as_list(git_view(repo).untracked));
    EXPECT_TRUE(selection->untracked.contains("keep.log"));
    // /rooted.txt only matches at the top level, so the copy under sub/ is untracked.
    EXPECT_TRUE(selection->untracked.contains("sub/rooted.txt"));
    EXPECT_FALSE(selection->untracked.contains("build/new.txt"));
}

TEST(StagedSelectionCases, UnbornBranchSelectsEveryRegularFileInTheIndex) {
    TempRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("run.sh", "r\n", true);
    repo.symlink("a.txt", "link");
    repo.git({"add", "."});
    // No commit yet, so every index entry is an Added change.
    auto selection = select(repo, selection_test::mode_of(Staged));
    ASSERT_TRUE(selection) << selection.error().to_string();
    // The symlink yields a change but stays out of paths: three changes, two paths.
    EXPECT_EQ(as_list(selection->paths), (std::vector<std::string>{"a.txt", "run.sh"}));
    ASSERT_EQ(selection->changes.size(), 3U);
    for (const auto& change : selection->changes) {
        EXPECT_EQ(change.kind, IndexChange::Kind::Added) << change.path;
    }
}

TEST(StagedSelectionCases, NothingStagedStillDescribesTheWorkingTree) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    repo.write("a.txt", "edited\n");
    repo.remove("b.txt");
    repo.write("new.txt", "n\n");
    auto selection = select(repo, selection_test::mode_of(Staged), true);
    ASSERT_TRUE(selection) << selection.error().to_string();
    // No index change at all, yet the worktree sets are still filled in.
    EXPECT_TRUE(selection->changes.empty());
    EXPECT_TRUE(selection->paths.empty());
    EXPECT_EQ(as_list(selection->modified), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(as_list(selection->deleted), (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(as_list(selection->untracked), (std::vector<std::string>{"new.txt"}));
}

TEST(StagedSelectionCases, UnmergedPathIsModified) {
    TempRepo repo;
    repo.commit_files({{"c.txt", "base\n"}});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit_files({{"c.txt", "theirs\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "ours\n"}});
    // The merge must stop on a conflict, leaving c.txt unmerged in the index.
    EXPECT_NE(repo.git_result({"merge", "-q", "other"}).status, 0);
    auto selection = select(repo, selection_test::mode_of(Staged));
    ASSERT_TRUE(selection) << selection.error().to_string();
    // An unmerged path counts as modified, not deleted, and its change is Modified.
    EXPECT_EQ(as_list(selection->modified), (std::vector<std::string>{"c.txt"}));
    EXPECT_TRUE(selection->deleted.empty());
    const auto change = change_for(*selection, "c.txt");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->kind, IndexChange::Kind::Modified);
}

TEST(StagedSelectionCases, SameSizeEditInTheIndexSecondIsModified) {
    // Stat data that match but were recorded no earlier than the index was written prove
    // nothing: the content has to be compared.
    TempRepo repo;
    repo.commit_files({{"a.txt", "aaaa\n"}});
    // With ctime ignored, size and mtime alone decide whether stat data match.
    repo.git({"config", "core.trustCtime", "false"});
    repo.run({"touch", "-d", "2030-01-01", "a.txt"});
    repo.git({"add", "a.txt"});  // the entry's mtime is after the index file's
    repo.write("a.txt", "bbbb\n");
    // Same size and the same mtime as recorded, so stat data match exactly and only a content
    // check finds the edit.
    repo.run({"touch", "-d", "2030-01-01", "a.txt"});
    auto selection = select(repo, selection_test::mode_of(Staged));
    ASSERT_TRUE(selection) << selection.error().to_string();
    EXPECT_EQ(as_list(selection->modified), (std::vector<std::string>{"a.txt"}));
}

TEST(StagedSelectionCases, CorruptIndexIsAStatusError) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    // Starts with the index signature but cannot be parsed.
    repo.write(".git/index", "DIRC garbage");
    auto selection = select(repo, selection_test::mode_of(Staged));
    ASSERT_FALSE(selection);
    // The failure surfaces as a Status error with a fixed message and the underlying cause
    // attached.
    EXPECT_TRUE(selection.error().is(selection::SelectionError::Status));
    EXPECT_EQ(selection.error().message(), "failed to compute repository status");
    EXPECT_NE(selection.error().cause(), nullptr);
}

}  // namespace
