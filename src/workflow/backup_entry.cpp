/*
 * Reads and writes the data frondelle keeps in its stash entries beyond git's own layout.
 * record_message writes the run record's worktree and mode trailers, quoting paths the way git
 * does, and parse_trailers reads them back through unquote_path. entry_trailers takes those
 * trailers from the first run-record parent after the third, or for older entries from the entry's
 * own message. stash_entries summarises each entry, while read_record collects the base, index,
 * work and untracked trees plus exact contents and conflict stages into one BackupRecord.
 * worktree_name and worktree_path convert between the trailer's worktree name and a directory on
 * disk.
 */
#include "workflow/backup_entry.hpp"

#include "git/entry.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/stash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace workflow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view worktree_key = "Frondelle-Worktree: ";
constexpr std::string_view mode_key = "Frondelle-Mode: ";

// A path is quoted when it is empty, starts with a quote, starts or ends with a space, or holds a
// control byte, DEL or a backslash; bytes of 0x80 and above pass through unquoted.
bool needs_quotes(std::string_view path) {
    if (path.empty() || path.front() == '"' || path.front() == ' ' || path.back() == ' ') {
        return true;
    }
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            return true;
        }
    }
    return false;
}

// git's quoting of a path: in double quotes, with C escapes and octal for other bytes.
std::string quote_path(std::string_view path) {
    if (!needs_quotes(path)) {
        return std::string(path);
    }
    std::string out = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Control bytes without a named escape become three octal digits, so byte 0x01
                    // is written as \001 and ESC (0x1b) as \033.
                    out += fmt::format("\\{:03o}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Inverse of quote_path: text not starting with a quote is returned unchanged. Gives nullopt for a
// lone or unclosed quote, a trailing backslash, or an escape that is neither n, t, quote,
// backslash nor three octal digits.
std::optional<std::string> unquote_path(std::string_view text) {
    if (!text.starts_with('"')) {
        return std::string(text);
    }
    if (text.size() < 2 || !text.ends_with('"')) {
        return std::nullopt;
    }
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            default: {
                if (i + 3 > text.size()) {
                    return std::nullopt;
                }
                int value = 0;
                for (std::size_t k = i; k < i + 3; ++k) {
                    if (text[k] < '0' || text[k] > '7') {
                        return std::nullopt;
                    }
                    value = value * 8 + (text[k] - '0');
                }
                // Together with the loop's ++i this moves past all three octal digits.
                i += 2;
                out += static_cast<char>(value);
            }
        }
    }
    return out;
}

struct Trailers {
    // Entries with no worktree trailer count as the main working tree.
    std::string worktree = ".";
    std::map<util::RepoPath, mode_t> permissions;
};

// With no newline, find gives npos and the whole message is the subject.
std::string_view first_line(std::string_view message) {
    return message.substr(0, message.find('\n'));
}

// Looks at every line after the subject and ignores those without a known key. A later line for
// the same key or path overwrites an earlier one.
Trailers parse_trailers(std::string_view message) {
    Trailers trailers;
    std::size_t start = message.find('\n');
    while (start != std::string_view::npos && start < message.size()) {
        const auto end = message.find('\n', start + 1);
        // For the last line, with no newline after it, npos as the length takes the rest of the
        // message.
        const std::string_view line = message.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        start = end;
        if (line.starts_with(worktree_key)) {
            trailers.worktree = std::string(line.substr(worktree_key.size()));
        } else if (line.starts_with(mode_key)) {
            const std::string_view rest = line.substr(mode_key.size());
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) {
                continue;
            }
            mode_t bits = 0;
            // An empty or non-octal mode makes the line be skipped. Bits above the permission
            // range are masked off, so "100755 run.sh" stores 0755 for run.sh.
            bool valid = space > 0;
            for (const char d : rest.substr(0, space)) {
                valid = valid && d >= '0' && d <= '7';
                bits = bits * 8 + static_cast<mode_t>(d - '0');
            }
            auto path = unquote_path(rest.substr(space + 1));
            // An empty path, including a quoted "", is never stored.
            if (valid && path && !path->empty()) {
                trailers.permissions[*path] = bits & 07777;
            }
        }
    }
    return trailers;
}

util::Result<git::Commit> lookup_commit(git_repository* repo, const git_oid& id) {
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    return git::Commit(raw);
}

// What the entry `commit` records beyond git's layout: in its run record, or, for an older entry,
// after the subject of its own message.
Trailers entry_trailers(git_repository* repo, const git_commit* commit) {
    // Parents from the fourth on are frondelle's extras. The first one whose subject is the run
    // record wins, and an extra that cannot be looked up is passed over here.
    for (unsigned i = 3; i < git_commit_parentcount(commit); ++i) {
        auto extra = lookup_commit(repo, *git_commit_parent_id(commit, i));
        const char* message = extra ? git_commit_message_raw(extra->get()) : nullptr;
        if (message != nullptr && first_line(message) == record_subject) {
            return parse_trailers(message);
        }
    }
    const char* message = git_commit_message_raw(commit);
    return parse_trailers(message != nullptr ? message : "");
}

util::Result<git_oid> tree_of(git_repository* repo, const git_oid& commit_id) {
    auto commit = lookup_commit(repo, commit_id);
    if (!commit) {
        return util::fail(commit.error());
    }
    return *git_commit_tree_id(commit->get());
}

}  // namespace

// Every filemode other than an executable blob gets 0644.
mode_t usual_permissions(std::uint32_t filemode) {
    return filemode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644;
}

// The git directory relative to the common one. For the main tree both are the same, giving ".";
// /repo/.git/worktrees/feature/ under /repo/.git gives "worktrees/feature" once the trailing slash
// is dropped.
std::string worktree_name(git_repository* repo) {
    std::error_code ec;
    const fs::path git_dir = fs::weakly_canonical(git_repository_path(repo), ec);
    const fs::path common = fs::weakly_canonical(git_repository_commondir(repo), ec);
    const fs::path relative = git_dir.lexically_relative(common);
    const std::string name = relative.generic_string();
    if (name.empty() || name == ".") {
        return ".";
    }
    return name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}

// Lines are written in the map's path order as four octal digits, for example "Frondelle-Mode:
// 0600 secret.txt". The path goes through quote_path so that parse_trailers reads it back
// unchanged.
std::string record_message(std::string_view worktree, const std::map<util::RepoPath, mode_t>& permissions) {
    std::string message(record_subject);
    message += fmt::format("\n\n{}{}\n", worktree_key, worktree);
    for (const auto& [path, bits] : permissions) {
        message += fmt::format("{}{:04o} {}\n", mode_key, bits & 07777, quote_path(path));
    }
    return message;
}

bool needs_record(std::string_view worktree, const std::map<util::RepoPath, mode_t>& permissions,
                  std::size_t exact_files) {
    // A main-tree entry with no unusual permissions and no exact contents gets no record, as the
    // header describes.
    return worktree != "." || !permissions.empty() || exact_files > 0;
}

// Entries come in the order stash_entry_ids gives them. Only the subject, worktree and commit time
// are read, not the trees.
util::Result<std::vector<StashEntry>> stash_entries(git_repository* repo) {
    auto ids = git::stash_entry_ids(repo);
    if (!ids) {
        return util::fail(ids.error());
    }
    std::vector<StashEntry> entries;
    for (const git_oid& id : *ids) {
        StashEntry item;
        item.id = id;
        auto commit = lookup_commit(repo, item.id);
        if (!commit) {
            // An entry whose commit is gone (pruned) is nobody's backup any more.
            continue;
        }
        const char* message = git_commit_message_raw(commit->get());
        const std::string_view text = message != nullptr ? message : "";
        item.subject = std::string(first_line(text));
        item.worktree = entry_trailers(repo, commit->get()).worktree;
        item.time = git_commit_time(commit->get());
        entries.push_back(std::move(item));
    }
    return entries;
}

util::Result<BackupRecord> read_record(git_repository* repo, const git_oid& id) {
    auto commit = lookup_commit(repo, id);
    if (!commit) {
        return util::fail(commit.error());
    }
    const char* raw_message = git_commit_message_raw(commit->get());
    const std::string_view message = raw_message != nullptr ? raw_message : "";
    BackupRecord record;
    record.id = id;
    const std::string_view subject = first_line(message);
    // Only the two frondelle subjects are accepted. Any other stash entry fails, so user stashes
    // are never taken for backups.
    if (subject == backup_subject) {
        record.kind = BackupRecord::Kind::Backup;
    } else if (subject == saved_subject) {
        record.kind = BackupRecord::Kind::SavedChanges;
    } else {
        return util::fail(util::Error(fmt::format("{} is not a frondelle backup", git_oid_tostr_s(&id))));
    }
    const unsigned parents = git_commit_parentcount(commit->get());
    // Parent 0 is the base commit and parent 1 the index commit. The entry's own tree is the
    // working-tree state, and a third parent, when present, holds the untracked files.
    if (parents < 2) {
        return util::fail(util::Error(fmt::format("{} is not a stash entry", git_oid_tostr_s(&id))));
    }
    Trailers trailers = entry_trailers(repo, commit->get());
    record.worktree = std::move(trailers.worktree);
    record.permissions = std::move(trailers.permissions);
    record.work_tree = *git_commit_tree_id(commit->get());
    record.base_commit = *git_commit_parent_id(commit->get(), 0);
    auto base_tree = tree_of(repo, record.base_commit);
    auto index_tree = tree_of(repo, *git_commit_parent_id(commit->get(), 1));
    if (!base_tree || !index_tree) {
        return util::fail(!base_tree ? base_tree.error() : index_tree.error());
    }
    record.base_tree = *base_tree;
    record.index_tree = *index_tree;
    if (parents >= 3) {
        auto untracked = tree_of(repo, *git_commit_parent_id(commit->get(), 2));
        if (!untracked) {
            return util::fail(untracked.error());
        }
        record.untracked_tree = *untracked;
    }
    // Unlike in entry_trailers, an extra parent that cannot be looked up fails the whole read
    // here. Extras with unknown subjects are skipped.
    for (unsigned i = 3; i < parents; ++i) {
        auto extra = lookup_commit(repo, *git_commit_parent_id(commit->get(), i));
        if (!extra) {
            return util::fail(extra.error());
        }
        const char* extra_message = git_commit_message_raw(extra->get());
        const std::string_view kind = first_line(extra_message != nullptr ? extra_message : "");
        // Both the run record and the older exact-content parent carry exact bytes in their trees,
        // so they are read the same way.
        const bool exact = kind == record_subject || kind == exact_content_message;
        if (!exact && kind != unmerged_message) {
            continue;
        }
        git_tree* raw_tree = nullptr;
        if (const int rc = git_commit_tree(&raw_tree, extra->get()); rc < 0) {
            return util::fail(git::last_error(rc));
        }
        const git::Tree tree(raw_tree);
        struct Walk {
            std::vector<git::Entry> entries;
        } walk;
        // Collects every non-tree entry under its full path (root already ends with '/').
        // Returning 0 lets the walk continue.
        auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
            if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
                static_cast<Walk*>(payload)->entries.push_back(
                    git::Entry{std::string(root) + git_tree_entry_name(entry), *git_tree_entry_id(entry),
                               static_cast<std::uint32_t>(git_tree_entry_filemode(entry))});
            }
            return 0;
        };
        if (const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &walk); rc < 0) {
            return util::fail(git::last_error(rc));
        }
        for (git::Entry& entry : walk.entries) {
            if (exact) {
                // Only regular and executable blobs count as exact content; links and other modes
                // in the tree are dropped.
                if (entry.mode == GIT_FILEMODE_BLOB || entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
                    record.exact_content.emplace(std::move(entry.path), entry.id);
                }
                continue;
            }
            // "<stage>/<path>"
            const auto slash = entry.path.find('/');
            // The path must be a stage digit 1 to 3, then a slash: "2/src/a.c" gives stage 2 of
            // src/a.c, while "4/x" or "12/x" are skipped.
            if (slash != 1 || entry.path[0] < '1' || entry.path[0] > '3') {
                continue;
            }
            record.unmerged[entry.path.substr(2)].push_back(git::StageEntry{entry.path[0] - '0', entry.mode, entry.id});
        }
    }
    for (auto& [path, stages] : record.unmerged) {
        // The walk gives no stage order, so each path's stages are sorted here to 1, 2, 3.
        std::ranges::sort(stages, {}, &git::StageEntry::stage);
    }
    return record;
}

std::optional<std::string> worktree_path(git_repository* repo, std::string_view worktree) {
    const fs::path common = git_repository_commondir(repo);
    // The main working tree is the parent of the canonical common directory, for example /repo for
    // /repo/.git.
    if (worktree == ".") {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(common, ec);
        return canonical.parent_path().string();
    }
    // A linked worktree's git directory names the `.git` file of its working tree.
    std::ifstream in(common / std::string(worktree) / "gitdir");
    std::string line;
    // A missing or empty gitdir file means the repository no longer knows that worktree.
    if (!std::getline(in, line) || line.empty()) {
        return std::nullopt;
    }
    return fs::path(line).parent_path().string();
}

}  // namespace workflow
