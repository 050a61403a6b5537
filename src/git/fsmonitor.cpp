#include "git/fsmonitor.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "sys/files.hpp"
#include "sys/spawn.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace git::fsmonitor {
namespace {

// The token git stores while its daemon cannot be reached, as on platforms that have none.
constexpr std::string_view daemon_fallback_token = "builtin:fake";
// A longer answer makes git write the index even when no bit changed.
constexpr std::size_t force_update_threshold = 100;

// The time in nanoseconds since the epoch, as protocol version 1 counts it.
std::string now_token() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::to_string(static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A path as the index could hold it: relative, no empty, "." or ".." component; a directory
// may carry one trailing '/'.
bool is_plain_path(std::string_view path) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// git keeps paths inside its own directory out of the untracked cache.
bool has_git_component(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (equals_ignoring_case(path.substr(start, slash == std::string_view::npos ? slash : slash - start), ".git")) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}

// Clears every valid bit; true when one was set.
bool invalidate_all(IndexFile& index) {
    bool any = false;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i].fsmonitor_valid) {
            index.set_fsmonitor_valid(i, false);
            any = true;
        }
    }
    return any;
}

}  // namespace

util::Result<Settings> read_settings(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);

    Settings settings;
    git_buf value{};
    const int rc = git_config_get_string_buf(&value, config.get(), "core.fsmonitor");
    if (rc == GIT_ENOTFOUND) {
        return settings;
    }
    if (rc < 0) {
        return util::fail(call_failed("failed to read core.fsmonitor", rc));
    }
    const std::string text(value.ptr, value.size);
    git_buf_dispose(&value);
    // A boolean turns the daemon on or everything off; anything else names a hook (so a hook
    // cannot be called "true", as git says).
    if (int enabled = 0; git_config_parse_bool(&enabled, text.c_str()) == 0) {
        settings.mode = enabled != 0 ? Settings::Mode::Daemon : Settings::Mode::Disabled;
    } else {
        git_buf path{};
        if (git_config_get_path(&path, config.get(), "core.fsmonitor") == 0) {
            settings.hook.assign(path.ptr, path.size);
            git_buf_dispose(&path);
        } else {
            // "~user/...": the library expands only our own home; the shell that runs the hook
            // expands the rest just the same.
            settings.hook = text;
        }
        settings.mode = settings.hook.empty() ? Settings::Mode::Disabled : Settings::Mode::Hook;
    }

    std::int32_t version = 0;
    const int version_rc = git_config_get_int32(&version, config.get(), "core.fsmonitorHookVersion");
    if (version_rc == 0) {
        settings.hook_version = version == 1 || version == 2 ? version : 0;
    } else if (version_rc != GIT_ENOTFOUND) {
        return util::fail(call_failed("failed to read core.fsmonitorHookVersion", version_rc));
    }
    return settings;
}

std::optional<Answer> parse_answer(std::string_view output, int version) {
    Answer answer;
    if (version == 2) {
        const std::size_t end = output.find('\0');
        if (end == std::string_view::npos || end == 0) {
            return std::nullopt;  // no token, or an empty one
        }
        answer.token.assign(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
    // A list ends with a NUL or without one; "a\0b" and "a\0b\0" are the same two paths.
    if (output.ends_with('\0')) {
        output.remove_suffix(1);
    }
    if (output.empty()) {
        return answer;  // nothing changed
    }
    if (output == "/") {
        answer.everything = true;
        return answer;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = output.find('\0', start);
        const std::string_view path = output.substr(start, end == std::string_view::npos ? end : end - start);
        if (!is_plain_path(path)) {
            return std::nullopt;
        }
        answer.paths.push_back(path);
        if (end == std::string_view::npos) {
            return answer;
        }
        start = end + 1;
    }
}

std::optional<std::string> run_hook(const std::string& hook, int version, std::string_view token,
                                    const std::filesystem::path& work_dir, std::size_t max_output) {
    const auto fds = sys::make_pipe();
    if (!fds) {
        return std::nullopt;
    }
    util::UniqueFd read_end((*fds)[0]);
    util::UniqueFd write_end((*fds)[1]);

    // git runs the hook through the shell, its arguments after the command ("$@"), so that a
    // command with arguments or shell syntax works as it does for git.
    const std::vector<std::string> args{"/bin/sh", "-c", hook + " \"$@\"", hook, std::to_string(version),
                                        std::string(token)};
    sys::SpawnOptions options;
    options.open(0, "/dev/null", O_RDONLY)
        .dup2(write_end.get(), 1)
        .open(2, "/dev/null", O_WRONLY)
        .chdir(work_dir)
        .close_from(3)
        .default_signals();
    const std::vector<char*> argv = sys::c_strings(args);
    const auto pid = sys::spawn("/bin/sh", argv.data(), environ, options);
    write_end.reset();
    if (!pid) {
        return std::nullopt;
    }

    std::string output;
    bool too_long = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (output.size() + static_cast<std::size_t>(n) > max_output) {
            too_long = true;  // closing our end stops a hook that goes on writing
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    read_end.reset();

    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

void apply_paths(IndexFile& index, const std::vector<std::string_view>& paths) {
    const auto invalidate_below = [&index](std::string_view prefix) {
        for (std::size_t i = index.lower_bound(prefix); i < index.size() && index.path(i).starts_with(prefix); ++i) {
            index.set_fsmonitor_valid(i, false);
        }
    };
    std::string prefix;
    for (std::string_view path : paths) {
        if (path.ends_with('/')) {
            invalidate_below(path);
            path.remove_suffix(1);
        } else if (const auto position = index.find(path, 0)) {
            index.set_fsmonitor_valid(*position, false);
        } else {
            // Not a tracked file: perhaps a directory that the monitor could not tell from one.
            prefix.assign(path).push_back('/');
            invalidate_below(prefix);
        }
        // A new or removed file changes its directory's untracked list even when the index
        // does not know it.
        if (!has_git_component(path)) {
            index.invalidate_untracked(path);
        }
    }
}

util::Result<Refresh> refresh(git_repository* repo, IndexFile& index, const std::filesystem::path& work_dir) {
    auto settings = read_settings(repo);
    if (!settings) {
        return util::fail(settings.error());
    }
    Refresh result;
    if (settings->mode == Settings::Mode::Disabled) {
        // Bits read from an index that a monitor once kept mean nothing now; git drops them.
        invalidate_all(index);
        result.index_changed = index.has_fsmonitor();
        return result;
    }
    result.active = true;

    std::optional<std::string> token = index.fsmonitor_token();
    if (!token) {
        // The first time: nothing is vouched for, and the question covers everything since now.
        invalidate_all(index);
        result.index_changed = true;
        token = now_token();
    }

    if (settings->mode == Settings::Mode::Daemon) {
        // git has no daemon on this platform: its question fails, it looks at every file and
        // keeps a token that says so.
        result.index_changed |= invalidate_all(index);
        index.set_fsmonitor_token(std::string(daemon_fallback_token));
        return result;
    }

    // Taken before the question, so that version 1's next question covers this one's time.
    const std::string asked_at = now_token();
    std::optional<std::string> output;
    int version = settings->hook_version;
    if (version != 1) {
        output = run_hook(settings->hook, 2, *token, work_dir);
        if (output || version == 2) {
            version = 2;
        } else {
            version = 1;  // an older hook refuses version 2: ask again the old way
        }
    }
    if (version == 1) {
        output = run_hook(settings->hook, 1, *token, work_dir);
    }

    std::optional<Answer> answer;
    if (output) {
        answer = parse_answer(*output, version);
    }
    if (!answer || answer->everything) {
        result.index_changed |= invalidate_all(index);
        index.set_fsmonitor_token(std::move(*token));
        return result;
    }
    apply_paths(index, answer->paths);
    result.answer_used = true;
    result.reported = answer->paths.size();
    result.index_changed |= result.reported > force_update_threshold;
    index.set_fsmonitor_token(version == 2 ? std::move(answer->token) : asked_at);
    return result;
}

}  // namespace git::fsmonitor
