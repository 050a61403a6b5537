#include "workflow/put_back.hpp"

#include "git/convert.hpp"
#include "git/error.hpp"
#include "util/io.hpp"
#include "util/shown.hpp"
#include "workflow/backup.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace workflow {
namespace {

namespace fs = std::filesystem;

enum class Action : std::uint8_t { Nothing, Chmod, Write, Remove, Skip };

struct Step {
    const WorktreeTarget* target = nullptr;
    Action action = Action::Nothing;
    mode_t permissions = 0;
    bool save = false;
    bool empty_directory = false;  // Write: an empty directory stands at the path
    std::string content;           // Write: the working-tree bytes (a link's target for links)
    std::string reason;            // Skip
};

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool is_executable(std::uint32_t filemode) {
    return filemode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// The bits a file must end with: the target's when known, else those of the file there with the
// executable bits the target asks for (given where a bit to read is), else the umask's.
mode_t permissions_for(const WorktreeTarget& target, const struct stat* present) {
    if (target.permissions) {
        return *target.permissions & 07777;
    }
    if (present != nullptr && S_ISREG(present->st_mode)) {
        mode_t bits = present->st_mode & 07777;
        if (!is_executable(target.filemode)) {
            return bits & ~mode_t{0111};
        }
        if ((bits & 0111) == 0) {
            bits |= (bits & 0444) >> 2;
        }
        return bits;
    }
    return (is_executable(target.filemode) ? 0777 : 0666) & ~current_umask();
}

// What the target wants written: the converted blob, the bytes, or a link's target.
util::Result<std::string> wanted_content(git_repository* repo, const git::Conversions& conversions,
                                         const WorktreeTarget& target) {
    if (target.kind == WorktreeTarget::Kind::Bytes) {
        return target.bytes;
    }
    if (target.filemode == GIT_FILEMODE_LINK) {
        return git::blob_bytes(repo, target.id);
    }
    return git::blob_to_worktree(repo, target.id, target.path, conversions);
}

// The id git would give what is at `path` now: a link's target, or a file through the to-git
// conversion of its path.
util::Result<git_oid> present_id(git_repository* repo, const git::Conversions& conversions, const fs::path& fs_path,
                                 const util::RepoPath& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return git::hash_worktree_link(fs_path, static_cast<std::size_t>(st.st_size));
    }
    return git::hash_worktree_file(repo, conversions, fs_path, path);
}

bool same_link(const fs::path& fs_path, const struct stat& st, std::string_view wanted) {
    if (!S_ISLNK(st.st_mode) || static_cast<std::size_t>(st.st_size) != wanted.size()) {
        return false;
    }
    std::string target(wanted.size() + 1, '\0');
    const ssize_t n = ::readlink(fs_path.c_str(), target.data(), target.size());
    return n >= 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted;
}

bool same_file(const fs::path& fs_path, const struct stat& st, std::string_view wanted) {
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != wanted.size()) {
        return false;
    }
    auto bytes = util::read_file(fs_path);
    return bytes && *bytes == wanted;
}

std::string strerror_text(int error) {
    return std::strerror(error);
}

// Writes the file or link at `fs_path` (lstat as `st`) as a blob of its bytes, as they are.
bool keep_as_object(git_repository* repo, const fs::path& fs_path, const struct stat& st) {
    std::string bytes;
    if (S_ISLNK(st.st_mode)) {
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(fs_path.c_str(), bytes.data(), bytes.size());
        if (n < 0) {
            return false;
        }
        bytes.resize(static_cast<std::size_t>(n));
    } else {
        auto read = util::read_file(fs_path);
        if (!read) {
            return false;
        }
        bytes = std::move(*read);
    }
    git_oid id{};
    return git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()) == 0;
}

// `removed`: files and links this same pass removes first, which are no obstacle to what goes
// below them.
Step plan(git_repository* repo, const git::Conversions& conversions, const fs::path& work_dir,
          const SafeContents* safe, const WorktreeTarget& target, const util::RepoPathSet& removed) {
    Step step;
    step.target = &target;
    const bool absent = target.kind == WorktreeTarget::Kind::Absent;
    auto skip = [&](std::string reason) {
        step.action = Action::Skip;
        step.reason = std::move(reason);
        return step;
    };
    auto fs_path = util::to_fs_path(work_dir, target.path);
    if (!fs_path || target.path.empty()) {
        return skip(util::non_os_path_message(target.path));
    }
    auto want = [&]() -> bool {
        if (absent || target.filemode == GIT_FILEMODE_COMMIT) {
            return true;
        }
        auto content = wanted_content(repo, conversions, target);
        if (!content) {
            skip(content.error().to_string());
            return false;
        }
        step.content = std::move(*content);
        return true;
    };

    util::Parents parents = util::examine_parents(work_dir, target.path);
    if (parents.kind == util::Parents::Kind::Blocked && removed.contains(parents.blocker)) {
        parents = util::Parents{util::Parents::Kind::Missing, {}};
    }
    if (parents.kind != util::Parents::Kind::Directories) {
        // Nothing at the path as git sees it: right for an absent target. A file or link where a
        // parent directory belongs is in no backup, and stays.
        if (absent) {
            return step;
        }
        if (parents.kind == util::Parents::Kind::Blocked) {
            return skip(fmt::format("{} is in the way", util::quote_path(parents.blocker)));
        }
        if (want()) {
            step.action = Action::Write;
            step.permissions = permissions_for(target, nullptr);
        }
        return step;
    }
    struct stat st{};
    if (::lstat(fs_path->c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return skip(strerror_text(errno));
        }
        if (!absent && want()) {
            step.action = Action::Write;
            step.permissions = permissions_for(target, nullptr);
        }
        return step;
    }
    if (S_ISDIR(st.st_mode)) {
        if (absent || target.filemode == GIT_FILEMODE_COMMIT) {
            return step;
        }
        std::error_code ec;
        if (!fs::is_empty(*fs_path, ec) || ec) {
            return skip("a directory that is not empty is in the way");
        }
        if (want()) {
            step.action = Action::Write;
            step.empty_directory = true;
            step.permissions = permissions_for(target, nullptr);
        }
        return step;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return skip("something that is neither a file nor a link is in the way");
    }
    if (!absent && target.filemode == GIT_FILEMODE_COMMIT) {
        return skip("a file is in the way");
    }
    if (!absent) {
        if (!want()) {
            return step;
        }
        step.permissions = permissions_for(target, &st);
        if (target.filemode == GIT_FILEMODE_LINK ? same_link(*fs_path, st, step.content)
                                                  : same_file(*fs_path, st, step.content)) {
            if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != step.permissions) {
                step.action = Action::Chmod;
            }
            return step;
        }
        step.action = Action::Write;
    } else {
        step.action = Action::Remove;
    }
    if (safe != nullptr && safe->is_commands_output(target.path)) {
        // No entry and no word about it, but not gone either: the bytes go into the object store,
        // where `git fsck --lost-found` finds them until git prunes what nothing refers to. When
        // even that fails, they are saved as anything else would be.
        step.save = !keep_as_object(repo, *fs_path, st);
        return step;
    }
    if (safe != nullptr) {
        auto id = present_id(repo, conversions, *fs_path, target.path, st);
        if (!id) {
            return skip(fmt::format("cannot tell whether what is there is saved elsewhere: {}", id.error().to_string()));
        }
        step.save = !safe->contains(target.path, *id);
    }
    return step;
}

}  // namespace

util::Result<void> SafeContents::add_tree(const git_oid& tree) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, m_repo, &tree); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    m_trees.emplace_back(raw);
    return {};
}

bool SafeContents::contains(const util::RepoPath& path, const git_oid& id) const {
    if (m_any.contains(path)) {
        return true;
    }
    if (const auto found = m_ids.find(path);
        found != m_ids.end() && found->second.contains(git_oid_tostr_s(&id))) {
        return true;
    }
    for (const auto& tree : m_trees) {
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, tree.get(), path.c_str()) == 0) {
            const git::TreeEntry entry(raw);
            if (git_oid_equal(git_tree_entry_id(entry.get()), &id) != 0) {
                return true;
            }
        }
    }
    if (m_index) {
        const auto found = m_index->find(path);
        if (found && git_oid_equal(&(*m_index)[*found].id, &id) != 0) {
            return true;
        }
    }
    return false;
}

util::Result<PutBackOutcome> put_back(git_repository* repo, const git::Conversions& conversions,
                                      const WorktreeWriter& writer, const SafeContents* safe,
                                      std::vector<WorktreeTarget> targets, bool save_anyway) {
    std::stable_sort(targets.begin(), targets.end(),
                     [](const WorktreeTarget& a, const WorktreeTarget& b) { return a.path < b.path; });
    // The same path twice: the later target wins.
    std::vector<WorktreeTarget> unique;
    for (auto& target : targets) {
        if (!unique.empty() && unique.back().path == target.path) {
            unique.back() = std::move(target);
        } else {
            unique.push_back(std::move(target));
        }
    }
    PutBackOutcome outcome;
    std::vector<Step> steps(unique.size());
    util::RepoPathSet removed;
    // Absent targets first: what they remove no longer stands in the way of the others.
    for (const bool absent : {true, false}) {
        for (std::size_t i = 0; i < unique.size(); ++i) {
            if ((unique[i].kind == WorktreeTarget::Kind::Absent) != absent) {
                continue;
            }
            steps[i] = plan(repo, conversions, writer.work_dir(), safe, unique[i], removed);
            if (steps[i].action == Action::Remove) {
                removed.insert(unique[i].path);
            }
        }
    }

    // Whatever is in no backup is saved before anything is overwritten; what cannot be saved
    // is not overwritten either.
    std::vector<util::RepoPath> to_save;
    for (const auto& step : steps) {
        if (step.save && (step.action == Action::Write || step.action == Action::Remove)) {
            to_save.push_back(step.target->path);
        }
    }
    if (!to_save.empty() || save_anyway) {
        auto saved = save_changes(repo, writer.work_dir(), to_save);
        if (saved) {
            outcome.saved = *saved;
            writer.note_saved_entry();
        } else {
            outcome.save_error = saved.error();
            for (auto& step : steps) {
                if (step.save && (step.action == Action::Write || step.action == Action::Remove)) {
                    step.action = Action::Skip;
                    step.reason = fmt::format("what is there could not be saved first: {}", saved.error().to_string());
                }
            }
        }
    }

    const fs::path& work_dir = writer.work_dir();
    // Removals first, deepest first, so that a file gives way to a directory that replaces it.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->action != Action::Remove) {
            continue;
        }
        if (auto gone = remove_file_and_empty_parents(work_dir, it->target->path); !gone) {
            it->action = Action::Skip;
            it->reason = gone.error().to_string();
        }
    }
    for (auto& step : steps) {
        const WorktreeTarget& target = *step.target;
        const fs::path fs_path = work_dir / fs::path(target.path);
        util::Result<void> done;
        if (step.action == Action::Chmod) {
            if (::chmod(fs_path.c_str(), step.permissions) != 0) {
                done = util::fail(util::errno_error(errno));
            }
        } else if (step.action == Action::Write) {
            if (step.empty_directory && ::rmdir(fs_path.c_str()) != 0) {
                done = util::fail(util::Error("a directory that is not empty is in the way"));
            } else if (target.filemode == GIT_FILEMODE_COMMIT) {
                std::error_code ec;
                fs::create_directories(fs_path, ec);
                if (ec) {
                    done = util::fail(util::Error(ec.message()));
                }
            } else if (target.filemode == GIT_FILEMODE_LINK) {
                done = writer.write_link(target.path, step.content);
            } else {
                done = writer.write_file(target.path, step.content, step.permissions);
            }
        }
        if (!done) {
            step.action = Action::Skip;
            step.reason = done.error().to_string();
        }
    }
    for (const auto& step : steps) {
        if (step.action == Action::Skip) {
            outcome.skipped.emplace_back(step.target->path, step.reason);
        }
    }
    return outcome;
}

}  // namespace workflow
