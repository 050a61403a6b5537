// The selection with a file-system monitor, checked against `git status` with the same monitor.

#include "selection/file_selection.hpp"

#include "git/index/index_file.hpp"
#include "support/selection_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using selection::SelectionMode;
using test_support::TempRepo;

// A monitor of our own. It answers with a new token (".git/monitor-token" if there is one, else a
// count of its calls) and the paths ".git/monitor-reports" lists, or misbehaves as
// ".git/monitor-mode" says. Every call's arguments are appended to ".git/monitor-calls".
constexpr std::string_view hook_script = R"sh(#!/bin/sh
echo "$*" >> .git/monitor-calls
n=$(( $(cat .git/monitor-count 2>/dev/null || echo 0) + 1 ))
echo $n > .git/monitor-count
token=$(cat .git/monitor-token 2>/dev/null || echo token-$n)
case "$(cat .git/monitor-mode 2>/dev/null)" in
fail) exit 1 ;;
garbage) printf 'a.txt b.txt without any terminator'; exit 0 ;;
rescan) printf '%s\0/' "$token"; exit 0 ;;
empty-token) printf '\0a.txt'; exit 0 ;;
odd-path) printf '%s\0../elsewhere' "$token"; exit 0 ;;
v1-only) [ "$1" = 1 ] || exit 1; cat .git/monitor-reports 2>/dev/null; exit 0 ;;
esac
printf '%s\0' "$token"
cat .git/monitor-reports 2>/dev/null
exit 0
)sh";

class MonitoredRepo {
public:
    // Committed files whose stat data git has recorded under the monitor, every entry valid.
    explicit MonitoredRepo(std::string_view setting = ".git/monitor") {
        m_repo.write(".git/monitor", hook_script, true);
        m_repo.git({"config", "core.fsmonitor", setting});
        m_repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"d/c.txt", "c\n"}, {"d/e/f.txt", "f\n"},
                             {"d-x.txt", "x\n"}});
        // Old times: no entry is racily clean, so what git records does not depend on timing.
        m_repo.run({"touch", "-d", "2001-01-01", "a.txt", "b.txt", "d/c.txt", "d/e/f.txt", "d-x.txt"});
        // The first records the new stat data (which would cost each entry its bit), the second
        // adds the monitor's data, vouching for every entry.
        m_repo.git({"-c", "core.fsmonitor=false", "status", "--porcelain"});
        m_repo.git({"status", "--porcelain"});
        EXPECT_EQ(valid_bits(), "h a.txt\nh b.txt\nh d-x.txt\nh d/c.txt\nh d/e/f.txt\n");
        m_repo.remove(".git/monitor-calls");
    }

    const TempRepo& repo() const { return m_repo; }

    // The paths the monitor reports from now on.
    void report(std::initializer_list<std::string_view> paths) const {
        std::string list;
        for (const auto path : paths) {
            list.append(path).push_back('\0');
        }
        m_repo.write(".git/monitor-reports", list);
    }
    void misbehave(std::string_view mode) const { m_repo.write(".git/monitor-mode", mode); }

    // `git ls-files -f`: a lower-case tag marks an entry the monitor vouches for. Any git command
    // asks the monitor first, so here one that reports no change stands in for ours.
    std::string valid_bits() const {
        return m_repo.git({"-c", "core.fsmonitor=printf 'quiet\\0'; true", "ls-files", "-t", "-f"});
    }
    std::string token() const {
        auto index = git::IndexFile::read(m_repo.root() / ".git/index", m_repo.root() / ".git");
        EXPECT_TRUE(index) << index.error().to_string();
        return index ? index->fsmonitor_token().value_or("(none)") : "";
    }
    std::string calls() const { return m_repo.exists(".git/monitor-calls") ? m_repo.read(".git/monitor-calls") : ""; }

    // git's view of the tracked files, without writing the index: "M path" or "D path" lines.
    std::string git_status(std::initializer_list<std::string_view> config = {}) const {
        std::vector<std::string> argv{"git"};
        for (const auto item : config) {
            argv.emplace_back("-c");
            argv.emplace_back(item);
        }
        for (const char* arg : {"status", "--porcelain=v2", "--untracked-files=no", "--no-renames"}) {
            argv.emplace_back(arg);
        }
        const auto result = m_repo.run(argv, {}, {{"GIT_OPTIONAL_LOCKS", "0"}});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out;
        std::size_t start = 0;
        while (start < result.out.size()) {
            const std::size_t end = result.out.find('\n', start);
            const std::string line = result.out.substr(start, end - start);
            start = end + 1;
            // "1 XY sub mH mI mW hH hI path"
            if (line.starts_with("1 ") && line[3] != '.') {
                out += std::string(1, line[3] == 'D' ? 'D' : 'M') + " " + line.substr(line.rfind(' ') + 1) + "\n";
            }
        }
        return out;
    }

    // Ours, in the same form.
    std::string our_status(SelectionMode::Kind kind = SelectionMode::Kind::Staged) const {
        auto selection = selection_test::select(m_repo, selection_test::mode_of(kind));
        EXPECT_TRUE(selection) << selection.error().to_string();
        if (!selection) {
            return "(failed)";
        }
        std::string out;
        if (kind == SelectionMode::Kind::Unstaged) {
            for (const auto& path : selection->paths) {
                out += "M " + path + "\n";
            }
            return out;
        }
        util::RepoPathSet all(selection->modified);
        all.insert(selection->deleted.begin(), selection->deleted.end());
        for (const auto& path : all) {
            out += std::string(selection->deleted.contains(path) ? "D " : "M ") + path + "\n";
        }
        return out;
    }

private:
    TempRepo m_repo;
};

TEST(Fsmonitor, LooksOnlyAtWhatTheMonitorReportsAsGitDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> edit;    // given new content
        std::vector<std::string> remove;  // deleted
        std::initializer_list<std::string_view> reported;
        const char* expected;
    };
    const Case cases[] = {
        {"a reported edit", {"a.txt"}, {}, {"a.txt"}, "M a.txt\n"},
        {"a reported deletion", {}, {"b.txt"}, {"b.txt"}, "D b.txt\n"},
        {"everything below a reported directory", {"d/c.txt", "d/e/f.txt", "d-x.txt"}, {}, {"d/"},
         "M d/c.txt\nM d/e/f.txt\n"},
        {"a directory reported without its slash", {"d/e/f.txt", "d-x.txt"}, {}, {"d"}, "M d/e/f.txt\n"},
        // git trusts the valid bit: an edit the monitor missed is not seen, by git or by us.
        {"an edit behind the monitor's back", {"a.txt", "b.txt"}, {}, {"b.txt", "new-untracked.txt"}, "M b.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonitoredRepo m;
        for (const auto& path : c.edit) {
            m.repo().write(path, "edited\n");
        }
        for (const auto& path : c.remove) {
            m.repo().remove(path);
        }
        m.report(c.reported);
        const std::string token = m.token();
        EXPECT_EQ(m.git_status(), c.expected);
        const std::string git_calls = m.calls();
        m.repo().remove(".git/monitor-calls");
        EXPECT_EQ(m.our_status(), c.expected);
        EXPECT_EQ(m.calls(), git_calls);  // "2 <token>", the token git stored
        EXPECT_EQ(git_calls, "2 " + token + "\n");
        std::string modified;  // what --unstaged selects: changed files still there
        for (std::size_t at = 0; at < std::string_view(c.expected).size();) {
            const std::string_view rest = std::string_view(c.expected).substr(at);
            const std::string_view line = rest.substr(0, rest.find('\n') + 1);
            if (line.starts_with("M ")) {
                modified += line;
            }
            at += line.size();
        }
        EXPECT_EQ(m.our_status(SelectionMode::Kind::Unstaged), modified);
    }
}

TEST(Fsmonitor, WritesTheTokenAndTheValidBitsBackAsGitDoes) {
    MonitoredRepo m;
    m.repo().write(".git/monitor-token", "next-token");
    // Touched only: found clean, so valid again; edited: stays invalid.
    m.repo().run({"touch", "-d", "2002-02-02", "a.txt"});
    m.repo().write("b.txt", "edited\n");
    m.report({"a.txt", "b.txt"});
    const std::string before = m.repo().read(".git/index");

    EXPECT_EQ(m.our_status(), "M b.txt\n");
    const std::string our_bits = m.valid_bits();
    const std::string our_debug = m.repo().git({"ls-files", "--debug", "a.txt"});
    EXPECT_EQ(m.token(), "next-token");

    m.repo().write(".git/index", before);
    m.repo().git({"status", "--porcelain"});
    EXPECT_EQ(m.token(), "next-token");
    EXPECT_EQ(our_bits, m.valid_bits());
    // Refreshed stat data cost a.txt its bit until the next look, as in git.
    EXPECT_EQ(our_bits, "H a.txt\nH b.txt\nh d-x.txt\nh d/c.txt\nh d/e/f.txt\n");
    EXPECT_EQ(our_debug, m.repo().git({"ls-files", "--debug", "a.txt"}));
}

TEST(Fsmonitor, AMonitorThatCannotBeTrustedMeansAFullScan) {
    for (const char* mode : {"fail", "garbage", "rescan", "empty-token", "odd-path"}) {
        SCOPED_TRACE(mode);
        MonitoredRepo m;
        const std::string token = m.token();
        m.misbehave(mode);
        m.repo().write("a.txt", "edited behind the monitor's back\n");
        m.repo().remove("d/c.txt");
        const char* expected = "M a.txt\nD d/c.txt\n";
        EXPECT_EQ(m.git_status({"core.fsmonitor=false"}), expected);
        EXPECT_EQ(m.our_status(), expected);
        // Every entry was looked at; those found clean are vouched for again, and the next
        // question covers this one's time too.
        EXPECT_EQ(m.valid_bits(), "H a.txt\nh b.txt\nh d-x.txt\nH d/c.txt\nh d/e/f.txt\n");
        EXPECT_EQ(m.token(), token);
    }
}

TEST(Fsmonitor, AsksForTheProtocolVersionAsGitDoes) {
    struct Case {
        const char* name;
        const char* version;  // core.fsmonitorHookVersion, or nullptr
        const char* mode;
        const char* expected;  // what both see of an edit to a.txt, which the monitor reports
    };
    const Case cases[] = {
        {"unset: 2, then 1 when 2 fails", nullptr, "v1-only", "M a.txt\n"},
        {"1", "1", "v1-only", "M a.txt\n"},
        {"2 only, even when it fails", "2", "v1-only", "M a.txt\nM b.txt\n"},
        {"not a version: as if unset", "3", "v1-only", "M a.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonitoredRepo m;
        if (c.version != nullptr) {
            m.repo().git({"config", "core.fsmonitorHookVersion", c.version});
        }
        m.misbehave(c.mode);
        m.repo().write("a.txt", "edited\n");
        m.repo().write("b.txt", "edited behind the monitor's back\n");
        m.report({"a.txt"});
        EXPECT_EQ(m.git_status(), c.expected);
        const std::string git_calls = m.calls();
        m.repo().remove(".git/monitor-calls");
        EXPECT_EQ(m.our_status(), c.expected);
        EXPECT_EQ(m.calls(), git_calls);
    }
}

TEST(Fsmonitor, VersionOneTokenIsTheTimeOfTheQuestion) {
    MonitoredRepo m;
    m.repo().git({"config", "core.fsmonitorHookVersion", "1"});
    m.misbehave("v1-only");
    m.repo().run({"touch", "-d", "2002-02-02", "a.txt"});  // found clean: git writes the index for it
    m.report({"a.txt"});
    const std::string old_token = m.token();
    EXPECT_EQ(m.our_status(), "");
    EXPECT_EQ(m.calls(), "1 " + old_token + "\n");
    const std::string token = m.token();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    // Nanoseconds since the epoch: 19 digits until the year 2286.
    EXPECT_EQ(token.size(), 19U) << token;
}

TEST(Fsmonitor, TrueMeansGitsDaemonWhichThisPlatformLacks) {
    MonitoredRepo m("true");
    // git keeps every bit it had, then finds no daemon and looks at every file.
    m.repo().write("a.txt", "edited\n");
    m.report({});
    const std::string before = m.repo().read(".git/index");
    EXPECT_EQ(m.git_status(), "M a.txt\n");
    EXPECT_EQ(m.our_status(), "M a.txt\n");
    EXPECT_EQ(m.calls(), "");
    EXPECT_EQ(m.token(), "builtin:fake");
    const std::string ours = m.valid_bits();
    m.repo().write(".git/index", before);
    m.repo().git({"status", "--porcelain"});
    EXPECT_EQ(m.token(), "builtin:fake");
    EXPECT_EQ(ours, m.valid_bits());
    EXPECT_EQ(ours, "H a.txt\nh b.txt\nh d-x.txt\nh d/c.txt\nh d/e/f.txt\n");
}

TEST(Fsmonitor, ValidBitsMeanNothingOnceTheMonitorIsOff) {
    MonitoredRepo m;
    m.repo().git({"config", "core.fsmonitor", "false"});
    m.repo().write("a.txt", "edited\n");
    EXPECT_EQ(m.git_status(), "M a.txt\n");
    EXPECT_EQ(m.our_status(), "M a.txt\n");
    EXPECT_EQ(m.calls(), "");
    EXPECT_EQ(m.token(), "(none)");  // dropped as git drops it
}

TEST(Fsmonitor, ReportedPathsLeaveTheUntrackedCacheSoGitSeesNewFiles) {
    MonitoredRepo m;
    m.repo().git({"config", "core.untrackedCache", "true"});
    m.repo().git({"status", "--porcelain"});
    m.repo().git({"status", "--porcelain"});
    // A new file, reported; a touched one makes the run write the index with the new token.
    m.repo().write("d/e/new.txt", "new\n");
    m.repo().run({"touch", "-d", "2002-02-02", "a.txt"});
    m.report({"d/e/new.txt", "a.txt"});
    m.repo().write(".git/monitor-token", "after-our-run");
    EXPECT_EQ(m.our_status(), "");
    EXPECT_EQ(m.token(), "after-our-run");
    // The monitor reports nothing new since our run: git must still find the file.
    m.report({});
    EXPECT_EQ(m.repo().git({"status", "--porcelain"}), "?? d/e/new.txt\n");
}

// A watchman server of the test's own, with its socket, state, log and pid in `dir`, started
// as our child and ended (killed if it lingers) when the test ends, whether it passed or not,
// or when the test process dies.
// Clients reach it through WATCHMAN_SOCK and, since the packaged watchman ignores that
// variable, through a `watchman` first on PATH that names the socket: the sample hook runs
// plain `watchman`, and a client that found no server would start one of its own.
class WatchmanServer {
public:
    // The installed watchman, or empty.
    static std::string program() {
        return test_support::trim_end(test_support::run_process({"sh", "-c", "command -v watchman"}).out);
    }

    WatchmanServer(const fs::path& dir, const std::string& program) : m_dir(dir), m_old_path(std::getenv("PATH")) {
        const std::string options = "--sockname=" + socket().string() + " --statefile=" + (dir / "state").string() +
                                    " --logfile=" + (dir / "log").string() + " --pidfile=" + (dir / "pid").string() +
                                    " --no-save-state";
        fs::create_directories(dir / "bin");
        {
            std::ofstream wrapper(dir / "bin/watchman");
            wrapper << "#!/bin/sh\nexec " << program << " " << options << " \"$@\"\n";
        }
        fs::permissions(dir / "bin/watchman", fs::perms::owner_all);
        ::setenv("PATH", ((dir / "bin").string() + ":" + m_old_path).c_str(), 1);
        ::setenv("WATCHMAN_SOCK", socket().c_str(), 1);
        // Killed with us, should the test process end without its destructors (a sanitizer's
        // abort): a server nobody stops would outlive the test.
        m_server.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "sh", "-c",
                                                  "exec watchman --foreground >/dev/null 2>&1"});
        m_ready = test_support::wait_for_file(socket(), 10000);
    }
    WatchmanServer(const WatchmanServer&) = delete;
    WatchmanServer& operator=(const WatchmanServer&) = delete;
    ~WatchmanServer() {
        (void)test_support::run_process({"watchman", "shutdown-server"});
        if (m_server && !test_support::wait_for_exit(m_server->pid(), 2000)) {
            m_server->signal(SIGKILL);
        }
        m_server.reset();  // reaped
        // One that a client started after all, its pid in our pid file.
        std::ifstream in(m_dir / "pid");
        if (long pid = 0; in >> pid && pid > 0 && test_support::process_alive(static_cast<int>(pid))) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        ::setenv("PATH", m_old_path.c_str(), 1);
        ::unsetenv("WATCHMAN_SOCK");
    }

    bool ready() const { return m_ready; }

private:
    fs::path socket() const { return m_dir / "sock"; }

    fs::path m_dir;
    std::string m_old_path;
    std::optional<test_support::BackgroundProcess> m_server;
    bool m_ready = false;
};

TEST(FsmonitorWatchman, SeesWhatGitSeesThroughGitsSampleHook) {
    const std::string watchman = WatchmanServer::program();
    if (watchman.empty()) {
        GTEST_SKIP() << "watchman is not installed (scripts/install-deps.sh installs it)";
    }
    TempRepo repo;
    const test_support::TempDir state;
    const WatchmanServer server(state.path(), watchman);
    ASSERT_TRUE(server.ready()) << "watchman did not start";
    ASSERT_TRUE(repo.exists(".git/hooks/fsmonitor-watchman.sample")) << "git installed no sample hook";
    fs::copy_file(repo.root() / ".git/hooks/fsmonitor-watchman.sample", repo.root() / ".git/hooks/query-watchman");
    repo.git({"config", "core.fsmonitor", ".git/hooks/query-watchman"});
    repo.commit_files({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"d/c.txt", "c\n"}});
    // The first question makes watchman watch the tree (the hook answers "everything"); the
    // second records what it vouches for.
    repo.git({"status", "--porcelain"});
    repo.git({"status", "--porcelain"});
    const auto watched = test_support::run_process({"watchman", "watch-list"});
    ASSERT_NE(watched.out.find(repo.root().string()), std::string::npos) << watched.out << watched.err;

    const auto both = [&repo](const char* expected) {
        const auto git = repo.run({"git", "status", "--porcelain", "--untracked-files=no"}, {},
                                  {{"GIT_OPTIONAL_LOCKS", "0"}});
        EXPECT_EQ(git.out, expected) << git.err;
        auto ours = selection_test::select(repo, selection_test::mode_of(SelectionMode::Kind::Staged));
        ASSERT_TRUE(ours) << ours.error().to_string();
        std::string text;
        for (const auto& path : ours->modified) {
            text += " M " + path + "\n";
        }
        for (const auto& path : ours->deleted) {
            text += " D " + path + "\n";
        }
        EXPECT_EQ(text, expected);
    };
    repo.write("a.txt", "edited\n");
    repo.remove("b.txt");
    both(" M a.txt\n D b.txt\n");
    // Edits made after our question are reported at the next one.
    repo.write("d/c.txt", "edited\n");
    repo.write("b.txt", "b\n");
    both(" M a.txt\n M d/c.txt\n");
    auto index = git::IndexFile::read(repo.root() / ".git/index", repo.root() / ".git");
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_TRUE(index->fsmonitor_token().value_or("").starts_with("c:")) << index->fsmonitor_token().value_or("");
}

}  // namespace
