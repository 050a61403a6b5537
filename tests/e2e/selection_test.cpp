#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::TempRepo;

// `--files` with a directory lints the files git lists below it; a path outside the working tree
// or one that does not exist is an error naming it, so a check written that way cannot pass
// without linting anything.
TEST(Selection, GivenDirectoriesExpandAndBadPathsFail) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.js': ./tools/list\n");
    repo.write("tools/list", "#!/bin/sh\nfor f in \"$@\"; do echo \"${f#$PWD/}\"; done > ../listed\n", true);
    repo.write(".gitignore", "*.min.js\n");
    repo.commit_files({{"src/a.js", "a\n"}, {"src/lib/b.js", "b\n"}, {"other/c.js", "c\n"}});
    repo.write("src/new.js", "untracked\n");
    repo.write("src/vendor.min.js", "ignored\n");
    repo.write("../elsewhere/x.js", "outside\n");

    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), FRONDELLE_BINARY);
        return repo.run(args);
    };
    const auto dir = run({"--files", "src/"});
    EXPECT_EQ(dir.status, 0) << dir.err;
    EXPECT_EQ(repo.read("../listed"), "src/a.js\nsrc/lib/b.js\nsrc/new.js\n");

    const auto outside = run({"--files", "src/a.js", "../elsewhere/x.js"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "[FAILED] Error: path ../elsewhere/x.js is outside the working tree\n");

    const auto missing = run({"--files", "nothere.js"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "[FAILED] Error: path nothere.js does not exist\n");
}

}  // namespace
