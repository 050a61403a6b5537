#include "hook/install.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/repository.hpp"
#include "hook/hook_script.hpp"
#include "sys/process.hpp"
#include "util/io.hpp"
#include "util/shell_quote.hpp"
#include "util/shown.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace hook {
namespace fs = std::filesystem;

namespace {

util::Error hook_error(HookError kind, std::string_view path, std::optional<util::Error> cause = std::nullopt) {
    std::string message;
    switch (kind) {
    case HookError::BareRepository: message = "bare repository: frondelle cannot install a pre-commit hook"; break;
    case HookError::Interpolate: message = fmt::format("failed to interpolate core.hooksPath: {}", path); break;
    case HookError::CreateDirectory: message = fmt::format("failed to create {}", util::quote_path(path)); break;
    case HookError::Read: message = fmt::format("failed to read {}", util::quote_path(path)); break;
    case HookError::AlreadyExists:
        message = fmt::format("pre-commit hook already exists at {}\nUse --force to overwrite", util::quote_path(path));
        break;
    case HookError::Remove: message = fmt::format("failed to remove {}", util::quote_path(path)); break;
    case HookError::Write: message = fmt::format("failed to write {}", util::quote_path(path)); break;
    }
    return util::Error(kind, std::move(message), std::move(cause));
}

// The directory git was installed under, for "%(prefix)/": the parent of the `bin` directory
// holding the first `git` on the search path, as a packaged git reports it.
std::string git_prefix() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const fs::path dir(std::string(dirs.substr(0, colon)));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (!dir.empty() && dir.filename() == "bin" && ::access((dir / "git").c_str(), X_OK) == 0) {
            return dir.parent_path().string();
        }
    }
    return "/usr";
}

// The value of `core.hooksPath`, nullopt when it is not set (or set to nothing).
util::Result<std::optional<std::string>> read_hooks_path(git_repository* repo) {
    auto snapshot = git::config_snapshot(repo);
    if (!snapshot) {
        return util::fail(*snapshot.error().cause());
    }
    const git::Config config = std::move(*snapshot);
    git::Buf value;
    const int rc = git_config_get_string_buf(value.get(), config.get(), "core.hooksPath");
    if (rc == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (rc < 0) {
        return util::fail(git::last_error(rc));
    }
    // git would run no hooks at all for an empty value; taking it as unset is what the user
    // who cleared the setting means.
    if (value.view().empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(value.view()));
}

util::Result<fs::path> hooks_directory(git_repository* repo, const fs::path& work_dir) {
    const fs::path default_dir = fs::path(git_repository_commondir(repo)) / "hooks";
    auto configured = read_hooks_path(repo);
    if (!configured) {
        return util::fail(std::move(configured.error()));
    }
    if (!configured->has_value()) {
        return default_dir.lexically_normal();
    }
    std::string_view value = **configured;
    constexpr std::string_view optional_prefix = ":(optional)";
    const bool optional = value.starts_with(optional_prefix);
    if (optional) {
        value.remove_prefix(optional_prefix.size());
    }
    auto interpolated = interpolate_config_path(value);
    if (!interpolated) {
        return util::fail(hook_error(HookError::Interpolate, interpolated.error().to_string()));
    }
    // An absolute path replaces the root; a relative one is taken from the top of the work tree,
    // also when checking whether an optional directory exists (not from wherever we were started).
    const fs::path dir = work_dir / *interpolated;
    std::error_code ec;
    if (optional && !fs::exists(dir, ec)) {
        return default_dir.lexically_normal();
    }
    return dir;
}

bool is_inside(const fs::path& path, const fs::path& dir) {
    const fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

struct ExistingHook {
    bool exists = false;
    std::optional<std::string> content;  // only for a regular file
    std::optional<mode_t> mode;          // permission bits of a regular file
};

util::Result<ExistingHook> look_at(const fs::path& hook_path) {
    struct stat st {};
    if (::lstat(hook_path.c_str(), &st) != 0) {
        return ExistingHook{};  // missing or not examinable: nothing to keep
    }
    if (!S_ISREG(st.st_mode)) {
        return ExistingHook{.exists = true, .content = std::nullopt, .mode = std::nullopt};
    }
    util::UniqueFd fd(::open(hook_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return util::fail(hook_error(HookError::Read, hook_path.string(), util::errno_error(errno)));
    }
    auto content = util::read_all(fd.get());
    if (!content) {
        return util::fail(hook_error(HookError::Read, hook_path.string(), content.error()));
    }
    return ExistingHook{.exists = true, .content = std::move(*content), .mode = st.st_mode & 07777};
}

// Permission bits for the hook: git runs only executable hooks. A replaced hook keeps its own
// bits, gaining execute wherever it can be read if it had no execute bit at all.
mode_t executable_mode(mode_t mode) {
    if ((mode & 0111) == 0) {
        mode |= (mode & 0444) >> 2;
    }
    return mode;
}

// Writes `content` next to `hook_path` and renames it over the hook, so the old hook stays
// whole until the new one is complete on disk.
util::Result<void> replace_hook(const fs::path& hook_path, const ExistingHook& existing, std::string_view content) {
    // The file's errors name the call, with the system's reason as their cause.
    const auto write_error = [&](const util::Error& error) {
        return util::fail(hook_error(HookError::Write, hook_path.string(), *error.cause()));
    };
    // 0755 minus the umask for a new hook; a replaced hook keeps its own bits.
    auto file = existing.mode
                    ? util::AtomicFile::create(hook_path, executable_mode(*existing.mode), util::Permissions::Exactly)
                    : util::AtomicFile::create(hook_path, 0755, util::Permissions::UnderUmask);
    if (!file) {
        return write_error(file.error());
    }
    if (auto written = file->write(content); !written) {
        return write_error(written.error());
    }
    if (auto synced = file->sync(); !synced) {
        return write_error(synced.error());
    }
    // rename() would replace a symbolic link but fail on a directory with a less helpful
    // message; whatever is in the way and is not a regular file is removed first.
    if (existing.exists && !existing.content) {
        if (::unlink(hook_path.c_str()) != 0 && errno != ENOENT) {
            return util::fail(hook_error(HookError::Remove, hook_path.string(), util::errno_error(errno)));
        }
    }
    if (auto committed = file->commit(); !committed) {
        return write_error(committed.error());
    }
    return {};
}

// Keeps the hook at `hook_path` that is about to be replaced (a file or a link) under a name of
// its own beside it, "pre-commit.legacy" or, when that is taken, "pre-commit.legacy.N"; returns
// that name. A hard link keeps the very file (its bits, its owner) without a moment in which
// neither name holds it; where the file system has none, a copy is made.
util::Result<std::string> keep_replaced_hook(const fs::path& hook_path, const ExistingHook& existing) {
    const std::string base = hook_path.filename().string() + ".legacy";
    for (int n = 0; n < 100; ++n) {
        const std::string name = n == 0 ? base : fmt::format("{}.{}", base, n);
        const fs::path legacy = hook_path.parent_path() / name;
        if (::linkat(AT_FDCWD, hook_path.c_str(), AT_FDCWD, legacy.c_str(), 0) == 0) {
            return name;
        }
        if (errno == EEXIST) {
            continue;
        }
        const int link_error = errno;
        if (existing.content) {
            const util::UniqueFd fd(
                ::open(legacy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing.mode.value_or(0644)));
            if (!fd && errno == EEXIST) {
                continue;
            }
            if (!fd || !util::write_all(fd.get(), *existing.content) ||
                ::fchmod(fd.get(), existing.mode.value_or(0644)) != 0) {
                const int error = errno;
                ::unlink(legacy.c_str());
                return util::fail(hook_error(HookError::Write, legacy.string(), util::errno_error(error)));
            }
            return name;
        }
        return util::fail(hook_error(HookError::Write, legacy.string(), util::errno_error(link_error)));
    }
    return util::fail(hook_error(HookError::Write, (hook_path.parent_path() / base).string(),
                                 util::Error("every name for the replaced hook is taken")));
}

// A hooks directory that a hook manager writes and owns: a hook installed there is overwritten by
// the manager, and the hooks it runs are elsewhere.
struct HookManager {
    std::string name;
    fs::path hook;  // the manager's own pre-commit hook, where a line of ours belongs
};

std::optional<HookManager> hook_manager(const fs::path& hooks_dir) {
    fs::path dir = hooks_dir.lexically_normal();
    if (dir.filename().empty()) {
        dir = dir.parent_path();
    }
    // husky (9 and later) points core.hooksPath at `.husky/_`, which it fills with stubs that run
    // the hooks of the same name in `.husky`.
    if (dir.filename() == "_" && dir.parent_path().filename() == ".husky") {
        return HookManager{"husky", dir.parent_path() / "pre-commit"};
    }
    return std::nullopt;
}

// Below the working tree relative to its root, as people name such files; elsewhere in full.
std::string shown_path(const fs::path& path, const fs::path& work_dir) {
    const fs::path relative = path.lexically_normal().lexically_relative(work_dir);
    if (relative.empty() || *relative.begin() == "..") {
        return util::quote_path(path.string());
    }
    return util::quote_path(relative.string());
}

util::Result<fs::path> current_exe() {
    auto exe = sys::executable_path();
    if (!exe) {
        return util::fail(util::system_error("failed to find the file frondelle runs from", exe.error()));
    }
    return std::move(*exe);
}

}  // namespace

util::Result<std::string> interpolate_config_path(std::string_view value) {
    if (value == "~" || value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return util::fail(util::Error("HOME is not set"));
        }
        return std::string(home) + std::string(value.substr(1));
    }
    if (value.starts_with("~")) {
        const std::size_t slash = value.find('/');
        const std::string user(value.substr(1, slash == std::string_view::npos ? value.npos : slash - 1));
        const passwd* entry = ::getpwnam(user.c_str());
        if (entry == nullptr || entry->pw_dir == nullptr) {
            return util::fail(util::Error(fmt::format("no home directory for user '{}'", user)));
        }
        return std::string(entry->pw_dir) + std::string(slash == std::string_view::npos ? "" : value.substr(slash));
    }
    constexpr std::string_view prefix = "%(prefix)/";
    if (value.starts_with(prefix)) {
        return git_prefix() + std::string(value.substr(prefix.size() - 1));
    }
    return std::string(value);
}

std::string hook_command(const fs::path& exe, const fs::path& work_dir, std::string_view search_path) {
    std::optional<fs::path> relative;
    if (is_inside(exe, work_dir)) {
        relative = exe.lexically_relative(work_dir);
    } else {
        std::error_code ec1;
        std::error_code ec2;
        const fs::path exe_real = fs::canonical(exe, ec1);
        const fs::path root_real = fs::canonical(work_dir, ec2);
        if (!ec1 && !ec2 && is_inside(exe_real, root_real)) {
            relative = exe_real.lexically_relative(root_real);
        }
    }
    if (relative) {
        // Forward slashes on every platform: the hook is a sh script.
        return "./" + relative->generic_string();
    }
    std::size_t start = 0;
    while (start < search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) {
            end = search_path.size();
        }
        // An empty entry would mean the current directory, which is not a place to run a hook from.
        if (end > start) {
            const fs::path candidate = fs::path(std::string(search_path.substr(start, end - start))) / "frondelle";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate.generic_string();
            }
        }
        start = end + 1;
    }
    return exe.generic_string();
}

util::Result<void> install_hook(bool force, const std::vector<std::string>& flags, const report::Line& parent) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
        return util::fail(util::system_error("failed to read the current directory", ec.value()));
    }
    auto discovered = git::discover(cwd);
    if (!discovered) {
        return util::fail(std::move(discovered.error()));
    }
    if (!discovered->has_value()) {
        parent.add_line(fmt::format("No git repository in {}; skipping hook installation", util::quote_path(cwd.string())))
            .set_state(report::LineState::WARN);
        return {};
    }
    git_repository* repo = discovered->value().get();
    git::use_quote_path_setting(repo);
    if (git_repository_is_bare(repo) != 0) {
        return util::fail(hook_error(HookError::BareRepository, ""));
    }
    const fs::path work_dir = git::work_dir(repo);

    auto hooks_dir = hooks_directory(repo, work_dir);
    if (!hooks_dir) {
        return util::fail(std::move(hooks_dir.error()));
    }
    auto exe = current_exe();
    if (!exe) {
        return util::fail(std::move(exe.error()));
    }
    const char* search_path = std::getenv("PATH");
    const std::string command = hook_command(*exe, work_dir, search_path != nullptr ? search_path : "");

    // The manager would overwrite our hook, and its own runs the user's hooks: the line belongs
    // in the manager's hook, which is the user's to edit.
    if (const auto manager = hook_manager(*hooks_dir)) {
        const std::string line = hook_line(command, flags);
        const std::string where = shown_path(manager->hook, work_dir);
        auto theirs = util::read_file(manager->hook);
        if (theirs && theirs->find(util::shell_quote(command, util::Quoting::WhenNeeded)) != std::string::npos) {
            parent.add_line(fmt::format("frondelle already runs from {}, the pre-commit hook {} runs", where,
                                        manager->name))
                .set_state(report::LineState::COMPLETED);
            return {};
        }
        report::Line advice =
            parent.add_line(fmt::format("core.hooksPath is {}, which {} writes: add the line below to {} instead",
                                        shown_path(*hooks_dir, work_dir), manager->name, where));
        advice.append_output(line + "\n");
        advice.set_state(report::LineState::WARN);
        return {};
    }

    fs::create_directories(*hooks_dir, ec);
    if (ec) {
        return util::fail(hook_error(HookError::CreateDirectory, hooks_dir->string(), util::Error(ec.message())));
    }
    const fs::path hook_path = *hooks_dir / "pre-commit";
    const std::string block = hook_block(command, flags);

    auto existing = look_at(hook_path);
    if (!existing) {
        return util::fail(std::move(existing.error()));
    }
    std::optional<std::string> updated;
    if (existing->content) {
        updated = replace_block(*existing->content, block);
    }
    std::optional<std::string> kept;
    if (!updated) {
        if (existing->exists && !force) {
            return util::fail(hook_error(HookError::AlreadyExists, hook_path.string()));
        }
        // The replaced hook did something for someone: it stays, and still runs first. (A
        // directory is no hook git runs; the replacement below refuses to remove it.)
        struct stat st{};
        if (existing->exists && ::lstat(hook_path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            auto name = keep_replaced_hook(hook_path, *existing);
            if (!name) {
                return util::fail(std::move(name.error()));
            }
            kept = std::move(*name);
        }
        updated = kept ? new_hook_after(*kept, block) : new_hook(block);
    }

    if (existing->content && *existing->content == *updated) {
        // Nothing to write; still make sure git will run it.
        if (existing->mode && executable_mode(*existing->mode) != *existing->mode &&
            ::chmod(hook_path.c_str(), executable_mode(*existing->mode)) != 0) {
            return util::fail(hook_error(HookError::Write, hook_path.string(), util::errno_error(errno)));
        }
    } else if (auto written = replace_hook(hook_path, *existing, *updated); !written) {
        if (kept) {
            // Back to one name: the hook's own, whichever of the two still holds it.
            const fs::path legacy = hook_path.parent_path() / *kept;
            struct stat st{};
            if (::lstat(hook_path.c_str(), &st) == 0) {
                ::unlink(legacy.c_str());
            } else {
                ::rename(legacy.c_str(), hook_path.c_str());
            }
        }
        return written;
    }
    parent.add_line(fmt::format("Installed pre-commit hook at {}", util::quote_path(hook_path.string())))
        .set_state(report::LineState::COMPLETED);
    if (kept) {
        parent.add_line(fmt::format("Kept the hook it replaced as {}; it runs first",
                                    util::quote_path((hook_path.parent_path() / *kept).string())))
            .set_state(report::LineState::COMPLETED);
    }
    return {};
}

}  // namespace hook
