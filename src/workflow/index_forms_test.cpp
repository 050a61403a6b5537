// A run that stages a fix in an index of every form git writes, against git itself: the same
// content staged with `git add` in a twin repository must leave the same index, status and diffs,
// and the index must keep its form and the extensions git keeps.

#include "git/index/index_file.hpp"
#include "workflow/apply.hpp"
#include "support/workflow_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace workflow {
namespace {

using test_support::TempRepo;
using workflow_test::Session;

constexpr const char* committed = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";
constexpr const char* staged = "one staged\ntwo\nthree\nfour\nfive\nsix\nseven\n";
constexpr const char* unstaged = "one staged\ntwo\nthree\nfour\nfive\nsix\nseven unstaged\n";
// What the "formatter" makes of the staged content, and that merged into the unstaged edit.
constexpr const char* fixed = "one staged\ntwo\nTHREE\nfour\nfive\nsix\nseven\n";
constexpr const char* fixed_unstaged = "one staged\ntwo\nTHREE\nfour\nfive\nsix\nseven unstaged\n";

struct Form {
    const char* name;
    std::function<void(const TempRepo&)> setup;
    // What must hold of the index after the run, in git's words and in ours.
    std::function<void(const TempRepo&, const git::IndexFile&)> check;
};

// Twelve files from the past (no entry racily clean), so that one staged path is a small change
// of the index: a split index then stays on its shared index, in git as in a run.
void make_repository(const TempRepo& repo, const Form& form) {
    repo.write("p.txt", committed);
    for (const char* name : {"in/a", "in/b", "in/c", "in/d", "in/e", "out/a", "out/b", "out/deep/c", "out/deep/d",
                             "top-1", "top-2"}) {
        repo.write(name, std::string(name) + "\n");
    }
    repo.write("untracked/file", "mine\n");
    const auto to_the_past = [&] {
        repo.run({"sh", "-c", "find . -path ./.git -prune -o -type f -exec touch -t 202001010000.00 {} +"});
    };
    to_the_past();
    repo.git({"add", "."});
    repo.git({"rm", "-q", "--cached", "untracked/file"});
    repo.git({"commit", "-q", "-m", "files"});
    form.setup(repo);
    to_the_past();  // a sparse checkout writes files again
    repo.git({"update-index", "--really-refresh"});
    repo.write("p.txt", staged);
    repo.git({"add", "p.txt"});
    repo.write("p.txt", unstaged);
}

// `git ls-files --stage --debug` without what differs between two repositories made alike:
// times, device and inode, and the bit by which git marks the entries of a split index it keeps
// in the index's own file rather than in the shared one, which depends on when git last chose to
// write a new shared index (whether the index is split at all is checked on its own).
std::string entries(const TempRepo& repo) {
    const std::string listing = repo.git({"ls-files", "--stage", "--debug"});
    static const std::regex varying(R"((ctime|mtime): \d+:\d+|dev: \d+\tino: \d+)");
    std::string masked = std::regex_replace(listing, varying, "$1 …");
    static const std::regex flags(R"(flags: ([0-9a-f]+))");
    std::string out;
    auto at = masked.cbegin();
    for (std::sregex_iterator it(masked.cbegin(), masked.cend(), flags), end; it != end; ++it) {
        out.append(at, (*it)[0].first);
        const unsigned long value = std::stoul((*it)[1].str(), nullptr, 16) & ~0x8000000UL;
        out += "flags: " + fmt::format("{:x}", value);
        at = (*it)[0].second;
    }
    out.append(at, masked.cend());
    return out;
}

git::IndexFile read_index(const TempRepo& repo) {
    auto index = git::IndexFile::read(repo.root() / ".git" / "index", repo.root() / ".git");
    if (!index) {
        ADD_FAILURE() << index.error().to_string();
        throw std::runtime_error("unreadable index");
    }
    return std::move(*index);
}

const std::vector<Form>& forms() {
    static const std::vector<Form> all = {
        {"split index",
         [](const TempRepo& r) {
             r.git({"config", "core.splitIndex", "true"});
             r.git({"update-index", "--split-index"});
         },
         [](const TempRepo& r, const git::IndexFile& index) {
             EXPECT_TRUE(index.is_split());
             EXPECT_NE(r.git({"rev-parse", "--shared-index-path"}), "");
         }},
        {"cone sparse index",
         [](const TempRepo& r) {
             r.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
             r.git({"sparse-checkout", "set", "in"});
         },
         [](const TempRepo& r, const git::IndexFile& index) {
             EXPECT_TRUE(index.is_sparse());
             EXPECT_NE(r.git({"ls-files", "--sparse"}).find("out/\n"), std::string::npos);
         }},
        {"untracked cache",
         [](const TempRepo& r) {
             r.git({"config", "core.untrackedCache", "true"});
             r.git({"update-index", "--untracked-cache"});
             r.git({"status", "--porcelain"});
         },
         [](const TempRepo&, const git::IndexFile& index) { EXPECT_TRUE(index.has_untracked_cache()); }},
        {"fsmonitor data",
         [](const TempRepo& r) {
             // A monitor that always reports p.txt, the one file that changes.
             r.write(".git/fsmonitor-hook", "#!/bin/sh\nprintf 'token-1\\0p.txt\\0'\n", true);
             r.git({"config", "core.fsmonitor", (r.root() / ".git/fsmonitor-hook").string()});
             r.git({"status", "--porcelain"});
         },
         [](const TempRepo&, const git::IndexFile& index) { EXPECT_TRUE(index.has_fsmonitor()); }},
        {"version 4", [](const TempRepo& r) { r.git({"update-index", "--index-version", "4"}); },
         [](const TempRepo&, const git::IndexFile& index) { EXPECT_EQ(index.version(), 4u); }},
    };
    return all;
}

class IndexForms : public testing::TestWithParam<std::size_t> {};

TEST_P(IndexForms, StagingAFixLeavesWhatGitAddLeavesAndKeepsTheForm) {
    const Form& form = forms()[GetParam()];
    TempRepo ours;
    make_repository(ours, form);
    TempRepo theirs;
    make_repository(theirs, form);
    theirs.write("p.txt", fixed);
    theirs.git({"add", "p.txt"});
    theirs.write("p.txt", fixed_unstaged);

    // Made by hand: the selection reads the index through the library, which refuses some forms.
    selection::FileSelection selection;
    selection::IndexChange change;
    change.kind = selection::IndexChange::Kind::Modified;
    change.path = "p.txt";
    selection.changes.push_back(change);
    selection.paths = {"p.txt"};
    selection.modified = {"p.txt"};
    util::Result<void> result;
    {
        Session session(ours, StashScope::Partial, selection);
        result = workflow_test::run_default(session, [&] {
            EXPECT_EQ(ours.read("p.txt"), staged);  // the unstaged edit hidden from the task
            ours.write("p.txt", fixed);
            return true;
        });
    }
    ASSERT_TRUE(result) << result.error().to_string();

    EXPECT_EQ(ours.read("p.txt"), fixed_unstaged);
    EXPECT_EQ(ours.git({"show", ":p.txt"}), fixed);
    EXPECT_EQ(entries(ours), entries(theirs));
    EXPECT_EQ(ours.git({"status", "--porcelain=v2", "--untracked-files=all"}),
              theirs.git({"status", "--porcelain=v2", "--untracked-files=all"}));
    EXPECT_EQ(ours.git({"diff", "--cached"}), theirs.git({"diff", "--cached"}));
    EXPECT_EQ(ours.git({"diff"}), theirs.git({"diff"}));
    EXPECT_EQ(ours.git_result({"fsck", "--no-dangling"}).status, 0);
    EXPECT_TRUE(workflow_test::stash_list(ours).empty());
    form.check(ours, read_index(ours));
}

INSTANTIATE_TEST_SUITE_P(EveryForm, IndexForms, testing::Range(std::size_t{0}, forms().size()),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                             std::string name = forms()[param.param].name;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace workflow
