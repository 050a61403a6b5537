#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempRepo;

ProcessResult frondelle(const TempRepo& repo, std::vector<std::string> args = {}) {
    args.insert(args.begin(), FRONDELLE_BINARY);
    return repo.run(args);
}

// `text` with the repository's root written as "<root>".
std::string relative(const TempRepo& repo, std::string text) {
    const std::string root = repo.root().string();
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) {
        text.replace(at, root.size(), "<root>");
    }
    return text;
}

// A broken configuration is named in one line a person understands, with the file, line and
// column of the mistake, instead of the reader's internals.
TEST(Configuration, MistakesAreReportedWithFileLineAndColumn) {
    struct Case {
        const char* file;
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {".frondelle.yml", "'*.md': x\n\"*.txt\":\n",
         "invalid config <root>/.frondelle.yml:2:1: pattern \"*.txt\" has no commands"},
        {".frondelle.yml", "'*.txt': {comand: x}\n",
         "failed to parse <root>/.frondelle.yml:1:11: pattern \"*.txt\": unknown key \"comand\" (expected command, "
         "pass_filenames)"},
        {".frondelle.yml", "'*.txt': eslint\n\"*.js: prettier\n'*.md': x\n",
         "failed to parse <root>/.frondelle.yml:2:1: unclosed quote"},
        {".frondelle.yml", "'*.txt': \"eslint --fix\n", "failed to parse <root>/.frondelle.yml:1:10: unclosed quote"},
        {".frondelle.json", "{\n  \"*.txt\": \"eslint\n}\n", "failed to parse <root>/.frondelle.json:2:12: unclosed quote"},
        {".frondelle.yml", "'*.txt': x\n'[a-': y\n",
         "invalid glob pattern '[a-' in <root>/.frondelle.yml:2:1: error parsing glob '**/[a-': unclosed character "
         "class; missing ']'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TempRepo repo;
        repo.write(c.file, c.content);
        repo.write("a.txt", "a\n");
        repo.git({"add", "a.txt"});
        const auto result = frondelle(repo);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(relative(repo, result.err), std::string("[FAILED] Error: ") + c.error + "\n");
    }
}

// 840,000 tiny patterns in 10 MB of JSON: refused with a message, quickly and in little memory,
// instead of taking gigabytes or dying of an allocation failure.
TEST(Configuration, AHugeJsonConfigurationIsRefusedWithAMessage) {
    TempRepo repo;
    std::string json = "{\n";
    for (int i = 0; i < 840'000; ++i) {
        json += "\"p" + std::to_string(i) + "\":\"x\",\n";
    }
    json += "}\n";
    repo.write(".frondelle.json", json);
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    std::vector<std::string> argv{FRONDELLE_BINARY};
#if !defined(__SANITIZE_ADDRESS__)
    // A memory limit makes running out of memory an abort; the sanitizers need their own maps.
    argv = {"sh", "-c", "ulimit -v 400000 && exec \"$0\"", FRONDELLE_BINARY};
#endif
    const auto result = repo.run(argv);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(relative(repo, result.err),
              "[FAILED] Error: failed to parse <root>/.frondelle.json:100001:10: the document has more than 100000 "
              "values\n");
}

// A refused pattern of 59 KB is shown cut short, with its length, in both places the error names
// it: the error stays a line.
TEST(Configuration, ARefusedLongPatternIsShownCutShort) {
    TempRepo repo;
    const std::string pattern(59'000, '*');
    repo.write(".frondelle.json", "{\"" + pattern + "\": \"true\"}\n");
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    const auto result = frondelle(repo);
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(result.err.size(), 600u) << result.err.size();
    const std::string cut = std::string(100, '*') + "... (59000 bytes)";
    EXPECT_EQ(relative(repo, result.err), "[FAILED] Error: invalid glob pattern '" + cut +
                                              "' in <root>/.frondelle.json:1:2: error parsing glob '**/" +
                                              std::string(97, '*') + "... (59003 bytes)': longer than 4096 bytes\n");
}

// `check` reads every configuration of the working tree, says which are wrong and why, and
// fails, also when no file they govern is staged.
TEST(Configuration, CheckReportsEveryBrokenConfiguration) {
    TempRepo repo;
    repo.write(".frondelle.yml", "'*.txt': 'true'\n");
    repo.write("web/.frondelle.json", "{\"*.js\": {\"comand\": \"eslint\"}}");
    repo.write("web/app.js", "x\n");
    repo.write("docs/api/.frondelle.yml", "'*.md':\n'[': x\n");
    repo.write("docs/api/x.md", "x\n");
    repo.write(".gitignore", "ignored/\n");
    repo.write("ignored/.frondelle.yml", "broken: [\n");
    repo.commit_files({{"a.txt", "a\n"}});
    const auto plain = frondelle(repo);
    EXPECT_EQ(plain.status, 0) << "nothing is staged: a run never reads them";

    const auto result = frondelle(repo, {"check"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(relative(repo, result.err),
              "[COMPLETED] .frondelle.yml\n"
              "[FAILED] docs/api/.frondelle.yml\n"
              "invalid config <root>/docs/api/.frondelle.yml:1:1: pattern \"*.md\" has no commands\n"
              "invalid glob pattern '[' in <root>/docs/api/.frondelle.yml:2:1: error parsing glob '**/[': unclosed "
              "character class; missing ']'\n"
              "\n"
              "[FAILED] web/.frondelle.json\n"
              "failed to parse <root>/web/.frondelle.json:1:11: pattern \"*.js\": unknown key \"comand\" (expected "
              "command, pass_filenames)\n"
              "\n"
              "[FAILED] Checked 3 configuration files: 2 with errors\n");

    repo.write("web/.frondelle.json", "{\"*.js\": \"eslint\"}");
    repo.remove("docs/api/.frondelle.yml");
    const auto fixed = frondelle(repo, {"check"});
    EXPECT_EQ(fixed.status, 0);
    EXPECT_EQ(fixed.err,
              "[COMPLETED] .frondelle.yml\n"
              "[COMPLETED] web/.frondelle.json\n"
              "[COMPLETED] Checked 2 configuration files: all valid\n");
}

}  // namespace
