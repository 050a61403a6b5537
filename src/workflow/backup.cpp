#include "workflow/backup.hpp"

#include "git/abbrev.hpp"
#include "git/convert.hpp"
#include "git/error.hpp"
#include "util/checkpoint.hpp"
#include "workflow/backup_entry.hpp"
#include "workflow/file_io.hpp"
#include "workflow/lock_file.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace workflow {
namespace {

constexpr const char* index_message = "frondelle: index state";
constexpr const char* untracked_message = "untracked files";
constexpr const char* empty_base_message = "frondelle: empty base";
constexpr const char* stash_ref = "refs/stash";

bool is_valid_entry_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK ||
           mode == GIT_FILEMODE_COMMIT;
}

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Committer identity

// Parses the forms of a git date that scripts and hooks set: "<seconds> <+hhmm>", "@<seconds>"
// and ISO 8601 ("2020-01-01T00:00:00Z", "2020-01-01 00:00:00 +0100").
std::optional<std::pair<git_time_t, int>> parse_git_date(std::string_view text) {
    auto parse_offset = [](std::string_view tz) -> std::optional<int> {
        if (tz == "Z" || tz == "z") {
            return 0;
        }
        if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) {
            return std::nullopt;
        }
        std::string digits;
        for (char c : tz.substr(1)) {
            if (c == ':') {
                continue;
            }
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            digits += c;
        }
        if (digits.size() == 2) {
            digits += "00";
        }
        if (digits.size() != 4) {
            return std::nullopt;
        }
        const int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2));
        return tz[0] == '-' ? -minutes : minutes;
    };
    auto all_digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::string_view rest = text;
    const bool explicit_epoch = !rest.empty() && rest.front() == '@';
    if (explicit_epoch) {
        rest.remove_prefix(1);
    }
    const auto space = rest.find(' ');
    const std::string_view first = rest.substr(0, space);
    // Like git, a bare number counts as seconds only when it is too long to be a date; after
    // "@" any number is.
    if (all_digits(first) && (explicit_epoch || first.size() > 8)) {
        const git_time_t seconds = std::strtoll(std::string(first).c_str(), nullptr, 10);
        if (space == std::string_view::npos) {
            return std::pair{seconds, 0};
        }
        if (auto offset = parse_offset(rest.substr(space + 1))) {
            return std::pair{seconds, *offset};
        }
        return std::nullopt;
    }
    // RFC 2822, as mail and `git log --date=rfc` write it: "Thu, 07 Apr 2005 22:13:13 +0200".
    {
        std::tm tm{};
        const std::string copy(text);
        const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
        if (end == nullptr) {
            end = ::strptime(copy.c_str(), "%d %b %Y %H:%M:%S", &tm);
        }
        if (end != nullptr) {
            std::string_view zone(end);
            while (!zone.empty() && zone.front() == ' ') {
                zone.remove_prefix(1);
            }
            if (auto offset = parse_offset(zone)) {
                return std::pair{timegm(&tm) - static_cast<git_time_t>(*offset) * 60, *offset};
            }
            return std::nullopt;
        }
    }
    // YYYY-MM-DD[T ]HH:MM:SS[zone]
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const std::string_view parts[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                      text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    for (auto part : parts) {
        if (!all_digits(part)) {
            return std::nullopt;
        }
    }
    std::tm tm{};
    tm.tm_year = std::stoi(std::string(parts[0])) - 1900;
    tm.tm_mon = std::stoi(std::string(parts[1])) - 1;
    tm.tm_mday = std::stoi(std::string(parts[2]));
    tm.tm_hour = std::stoi(std::string(parts[3]));
    tm.tm_min = std::stoi(std::string(parts[4]));
    tm.tm_sec = std::stoi(std::string(parts[5]));
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(19);
    while (!zone.empty() && zone.front() == ' ') {
        zone.remove_prefix(1);
    }
    int offset = 0;
    if (!zone.empty()) {
        auto parsed = parse_offset(zone);
        if (!parsed) {
            return std::nullopt;
        }
        offset = *parsed;
    }
    const git_time_t utc = timegm(&tm) - static_cast<git_time_t>(offset) * 60;
    return std::pair{utc, offset};
}

// The committer as git resolves it: GIT_COMMITTER_NAME/EMAIL/DATE first (hooks and scripts set
// them), then committer.name and committer.email, then user.name and user.email, for the e-mail
// finally $EMAIL; the current time and the local offset.
util::Result<git::Signature> resolve_committer(git_repository* repo) {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) < 0) {
        return util::fail(workflow_error(WorkflowError::NoIdentity));
    }
    git::Config config(raw_config);
    auto lookup = [&](const char* env, std::initializer_list<const char*> keys,
                      const char* fallback_env) -> std::optional<std::string> {
        if (const char* value = std::getenv(env)) {
            return std::string(value);
        }
        for (const char* key : keys) {
            const char* value = nullptr;
            if (git_config_get_string(&value, config.get(), key) == 0 && value != nullptr) {
                return std::string(value);
            }
        }
        if (const char* value = fallback_env != nullptr ? env_value(fallback_env) : nullptr) {
            return std::string(value);
        }
        return std::nullopt;
    };
    const auto name = lookup("GIT_COMMITTER_NAME", {"committer.name", "user.name"}, nullptr);
    const auto email = lookup("GIT_COMMITTER_EMAIL", {"committer.email", "user.email"}, "EMAIL");
    if (!name || !email) {
        return util::fail(workflow_error(WorkflowError::NoIdentity));
    }
    git_signature* raw = nullptr;
    int rc = 0;
    if (const char* date = env_value("GIT_COMMITTER_DATE")) {
        const auto parsed = parse_git_date(date);
        if (!parsed) {
            return util::fail(workflow_error(WorkflowError::CommitterTime,
                                             util::Error(fmt::format("cannot parse date '{}'", date))));
        }
        rc = git_signature_new(&raw, name->c_str(), email->c_str(), parsed->first, parsed->second);
    } else {
        rc = git_signature_now(&raw, name->c_str(), email->c_str());
    }
    if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::CommitterValidation, git::last_error(rc)));
    }
    return git::Signature(raw);
}

// ---------------------------------------------------------------------------------------------
// Trees and commits

util::Result<git::Tree> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, &id); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    return git::Tree(raw);
}

// Whether `path` names an entry of `tree`, and whether that entry is a tree.
util::Result<std::optional<bool>> entry_is_tree(git_tree* tree, const std::string& path) {
    if (tree == nullptr) {
        return std::optional<bool>();
    }
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
    if (rc == GIT_ENOTFOUND) {
        return std::optional<bool>();
    }
    if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectFind, git::last_error(rc)));
    }
    git::TreeEntry entry(raw);
    return std::optional<bool>(git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE);
}

// `base` (nullptr: the empty tree) with `removals` taken out and `upserts` put in, written to the
// object database. libgit2's tree update is strict: it refuses to remove what is absent and to
// replace a file by a directory (or back) in one pass, so removals, including anything that
// blocks an insertion, go first in a pass of their own.
util::Result<git_oid> edit_tree(git_repository* repo, git_tree* base, const std::vector<util::RepoPath>& removals,
                                const std::vector<CapturedEntry>& upserts) {
    std::map<util::RepoPath, const CapturedEntry*> inserts;  // last one wins, as in the index
    for (const auto& entry : upserts) {
        if (!is_valid_entry_mode(entry.mode)) {
            return util::fail(workflow_error(WorkflowError::TreeEdit,
                                             util::Error(fmt::format("invalid mode {:o} for {}", entry.mode, entry.path))));
        }
        inserts[entry.path] = &entry;
    }
    std::set<util::RepoPath> remove;
    for (const auto& path : removals) {
        auto present = entry_is_tree(base, path);
        if (!present) {
            return util::fail(present.error());
        }
        if (present->has_value()) {
            remove.insert(path);
        }
    }
    for (const auto& [path, entry] : inserts) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const auto parent = path.substr(0, slash);
            auto present = entry_is_tree(base, parent);
            if (!present) {
                return util::fail(present.error());
            }
            if (present->has_value() && !**present) {
                remove.insert(parent);
            }
        }
        auto present = entry_is_tree(base, path);
        if (!present) {
            return util::fail(present.error());
        }
        if (present->has_value() && **present) {
            remove.insert(path);
        }
    }
    // A path below another removed path goes with it; naming it again would fail. (Byte order
    // does not keep a directory next to its contents: "a" < "a-b" < "a/b".)
    auto below_removed = [&](const util::RepoPath& path) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (remove.contains(path.substr(0, slash))) {
                return true;
            }
        }
        return false;
    };
    std::vector<git_tree_update> removal_updates;
    for (const auto& path : remove) {
        if (below_removed(path)) {
            continue;
        }
        git_tree_update update{};
        update.action = GIT_TREE_UPDATE_REMOVE;
        update.path = path.c_str();
        removal_updates.push_back(update);
    }

    git::Tree intermediate;
    git_tree* start = base;
    if (!removal_updates.empty()) {
        git_oid id{};
        if (const int rc = git_tree_create_updated(&id, repo, base, removal_updates.size(), removal_updates.data());
            rc < 0) {
            return util::fail(workflow_error(WorkflowError::TreeEdit, git::last_error(rc)));
        }
        auto tree = lookup_tree(repo, id);
        if (!tree) {
            return util::fail(tree.error());
        }
        intermediate = std::move(*tree);
        start = intermediate.get();
    }
    std::vector<git_tree_update> insert_updates;
    for (const auto& [path, entry] : inserts) {
        git_tree_update update{};
        update.action = GIT_TREE_UPDATE_UPSERT;
        update.id = entry->id;
        update.filemode = static_cast<git_filemode_t>(entry->mode);
        update.path = path.c_str();
        insert_updates.push_back(update);
    }
    git_oid out{};
    if (const int rc = git_tree_create_updated(&out, repo, start, insert_updates.size(), insert_updates.data());
        rc < 0) {
        return util::fail(workflow_error(WorkflowError::TreeEditorWrite, git::last_error(rc)));
    }
    return out;
}

util::Result<git_oid> write_commit(git_repository* repo, const git_signature* sig, const char* message,
                                   const git_oid& tree_id, const std::vector<git_oid>& parent_ids) {
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, git::last_error(rc)));
    }
    git::Tree tree(raw_tree);
    std::vector<git::Commit> parents;
    std::vector<const git_commit*> parent_ptrs;
    for (const auto& id : parent_ids) {
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repo, &id); rc < 0) {
            return util::fail(workflow_error(WorkflowError::ObjectWrite, git::last_error(rc)));
        }
        parents.emplace_back(raw);
        parent_ptrs.push_back(raw);
    }
    git_oid id{};
    // No encoding header, the message stored byte for byte: a stash entry git itself would accept.
    if (const int rc = git_commit_create(&id, repo, nullptr, sig, sig, nullptr, message, tree.get(),
                                         parent_ptrs.size(), parent_ptrs.data());
        rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, git::last_error(rc)));
    }
    return id;
}

util::Result<void> update_stash_ref(git_repository* repo, const git_oid& id, const git_signature* sig,
                                    std::string_view message) {
    // libgit2 logs only refs/heads and a few other namespaces unless the log already exists;
    // without this `git stash list` would not show the entry.
    if (const int rc = git_reference_ensure_log(repo, stash_ref); rc < 0) {
        return util::fail(workflow_error(WorkflowError::RefWrite, git::last_error(rc)));
    }
    git_transaction* raw = nullptr;
    if (const int rc = git_transaction_new(&raw, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::RefWrite, git::last_error(rc)));
    }
    git::Transaction tx(raw);
    int rc = git_transaction_lock_ref(tx.get(), stash_ref);
    if (rc == 0) {
        rc = git_transaction_set_target(tx.get(), stash_ref, &id, sig, std::string(message).c_str());
    }
    if (rc == 0) {
        rc = git_transaction_commit(tx.get());
    }
    if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::RefWrite, git::last_error(rc)));
    }
    return {};
}

util::Result<git_oid> submodule_head(const std::filesystem::path& dir, const util::RepoPath& path) {
    git_repository* raw = nullptr;
    if (const int rc = git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path,
                                              util::Error("a directory that is not a repository")));
    }
    git::Repository sub(raw);
    git_oid id{};
    if (const int rc = git_reference_name_to_id(&id, sub.get(), "HEAD"); rc < 0) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path, git::last_error(rc)));
    }
    return id;
}

// When checking out the captured blob would not reproduce the file byte for byte, the raw bytes
// as a blob of their own; nullopt when it would.
util::Result<std::optional<git_oid>> exact_bytes(git_repository* repo, const std::filesystem::path& work_dir,
                                                 const CapturedEntry& entry) {
    if (entry.mode != GIT_FILEMODE_BLOB && entry.mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
        return std::optional<git_oid>();
    }
    auto fail = [&](util::Error cause) {
        return util::fail(workflow_path_error(WorkflowError::Capture, entry.path, std::move(cause)));
    };
    // Without any conversion the blob holds the file's bytes as they are: nothing to compare,
    // and no second read of the file.
    auto converted = git::has_conversion(repo, entry.path);
    if (!converted) {
        return fail(converted.error());
    }
    if (!*converted) {
        return std::optional<git_oid>();
    }
    auto raw = read_file(work_dir / std::filesystem::path(entry.path));
    if (!raw) {
        return util::fail(workflow_path_error(WorkflowError::FileRead, entry.path, raw.error()));
    }
    auto checked_out = git::blob_to_worktree(repo, entry.id, entry.path);
    if (!checked_out) {
        return fail(checked_out.error());
    }
    if (*checked_out == *raw) {
        return std::optional<git_oid>();
    }
    git_oid id{};
    if (const int rc = git_blob_create_from_buffer(&id, repo, raw->data(), raw->size()); rc < 0) {
        return fail(git::last_error(rc));
    }
    return std::optional<git_oid>(id);
}

}  // namespace

std::string stash_id_text(git_repository* repo, const git_oid& id) {
    std::string text = git::abbreviate_id(repo, id);
    const std::string full = git_oid_tostr_s(&id);
    auto all_digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    while (all_digits(text) && text.size() < full.size()) {
        text = full.substr(0, text.size() + 1);
    }
    return text;
}

util::Result<CaptureSettings> read_capture_settings(git_repository* repo) {
    git_config* raw = nullptr;
    if (const int rc = git_repository_config_snapshot(&raw, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, git::last_error(rc)));
    }
    git::Config config(raw);
    CaptureSettings settings;
    int value = 1;
    const int rc = git_config_get_bool(&value, config.get(), "core.filemode");
    if (rc == 0) {
        settings.file_mode = value != 0;
    } else if (rc != GIT_ENOTFOUND) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, git::last_error(rc)));
    }
    return settings;
}

util::Result<CapturedEntry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                    const util::RepoPath& path, const CaptureSettings& settings,
                                    std::uint32_t index_mode) {
    auto fs_path = util::to_fs_path(work_dir, path);
    if (!fs_path) {
        return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
    }
    struct stat st{};
    if (::lstat(fs_path->c_str(), &st) != 0) {
        return util::fail(workflow_path_error(WorkflowError::FileRead, path, util::errno_error(errno)));
    }
    CapturedEntry entry;
    entry.path = path;
    if (S_ISDIR(st.st_mode)) {
        auto head = submodule_head(*fs_path, path);
        if (!head) {
            return util::fail(head.error());
        }
        entry.id = *head;
        entry.mode = GIT_FILEMODE_COMMIT;
        return entry;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path,
                                              util::Error("not a regular file or symbolic link")));
    }
    // The library converts the file as `git add` would and runs the clean filters; a symbolic
    // link is stored as its target.
    if (const int rc = git_blob_create_from_workdir(&entry.id, repo, path.c_str()); rc < 0) {
        const git_error* error = git_error_last();
        const bool os_error = error != nullptr && error->klass == GIT_ERROR_OS;
        return util::fail(
            workflow_path_error(os_error ? WorkflowError::FileRead : WorkflowError::Capture, path, git::last_error(rc)));
    }
    if (S_ISLNK(st.st_mode)) {
        entry.mode = GIT_FILEMODE_LINK;
    } else if (!settings.file_mode &&
               (index_mode == GIT_FILEMODE_BLOB || index_mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
        entry.mode = index_mode;  // the file system's executable bit is not trusted
    } else {
        entry.mode = settings.file_mode && (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                                        : GIT_FILEMODE_BLOB;
    }
    return entry;
}

namespace {

bool is_regular_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// The base of an entry: HEAD's commit and tree, or a parentless commit on the empty tree when
// HEAD has no commit yet.
struct Base {
    git_oid commit{};
    git::Tree tree;  // empty for the empty tree
};

util::Result<Base> resolve_base(git_repository* repo, const git_signature* sig) {
    Base base;
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{commit}") == 0) {
        git::Object head(raw);
        base.commit = *git_object_id(head.get());
        git_tree* tree = nullptr;
        if (const int rc = git_commit_tree(&tree, reinterpret_cast<git_commit*>(head.get())); rc < 0) {
            return util::fail(workflow_error(WorkflowError::TreeDecode, git::last_error(rc)));
        }
        base.tree.reset(tree);
        return base;
    }
    git_treebuilder* raw_builder = nullptr;
    git_oid empty{};
    int rc = git_treebuilder_new(&raw_builder, repo, nullptr);
    git::TreeBuilder builder(raw_builder);
    if (rc == 0) {
        rc = git_treebuilder_write(&empty, builder.get());
    }
    if (rc < 0) {
        return util::fail(workflow_error(WorkflowError::ObjectWrite, git::last_error(rc)));
    }
    auto commit = write_commit(repo, sig, empty_base_message, empty, {});
    if (!commit) {
        return util::fail(commit.error());
    }
    base.commit = *commit;
    return base;
}

// What an entry holds beyond its base and index state.
struct EntryContent {
    std::vector<util::RepoPath> removals;        // tracked paths missing from the working tree
    std::vector<CapturedEntry> tracked;          // dirty tracked files as captured
    std::vector<CapturedEntry> untracked;        // untracked files as captured
    std::map<util::RepoPath, git_oid> exact;     // bytes that checking out would not give back
    std::map<util::RepoPath, mode_t> permissions;  // bits that are not the usual ones
};

util::Result<git_oid> tree_of_commit(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &commit_id); rc < 0) {
        return util::fail(git::last_error(rc));
    }
    const git::Commit commit(raw);
    return *git_commit_tree_id(commit.get());
}

// The newest stash entry when it has `message`, the tree `work_tree` and parents with the trees
// of `parents` after the first: the same changes, saved before.
std::optional<git_oid> newest_identical_entry(git_repository* repo, std::string_view message, const git_oid& work_tree,
                                              const std::vector<git_oid>& parents) {
    git_oid newest{};
    if (git_reference_name_to_id(&newest, repo, stash_ref) != 0) {
        return std::nullopt;
    }
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &newest) != 0) {
        return std::nullopt;
    }
    const git::Commit commit(raw);
    const char* raw_message = git_commit_message_raw(commit.get());
    if (raw_message == nullptr || message != raw_message || git_commit_parentcount(commit.get()) != parents.size() ||
        git_oid_equal(git_commit_tree_id(commit.get()), &work_tree) == 0 ||
        git_oid_equal(git_commit_parent_id(commit.get(), 0), &parents[0]) == 0) {
        return std::nullopt;
    }
    for (unsigned i = 1; i < parents.size(); ++i) {
        auto theirs = tree_of_commit(repo, *git_commit_parent_id(commit.get(), i));
        auto ours = tree_of_commit(repo, parents[i]);
        if (!theirs || !ours || git_oid_equal(&*theirs, &*ours) == 0) {
            return std::nullopt;
        }
    }
    return newest;
}

// Writes the entry's commits on `index_tree` and puts the entry on the stash with `subject`.
util::Result<git_oid> write_entry(git_repository* repo, const git_signature* sig, const Base& base,
                                  const git_oid& index_tree_id, const EntryContent& content, std::string_view subject) {
    auto index_commit = write_commit(repo, sig, index_message, index_tree_id, {base.commit});
    if (!index_commit) {
        return util::fail(index_commit.error());
    }
    // Working-tree state, built the way git's own stash builds it: on the index state, so that a
    // file staged and left alone comes back from `git stash apply --index` with its staged
    // content, with every dirty file as captured and every missing file removed.
    auto index_tree = lookup_tree(repo, index_tree_id);
    if (!index_tree) {
        return util::fail(workflow_error(WorkflowError::TreeEditInit, index_tree.error()));
    }
    auto work_tree_id = edit_tree(repo, index_tree->get(), content.removals, content.tracked);
    if (!work_tree_id) {
        return util::fail(work_tree_id.error());
    }
    std::vector<git_oid> parents{base.commit, *index_commit};
    // git takes a third parent for the untracked files; exact bytes, when there are any, come
    // fourth, after an untracked commit that may be empty.
    if (!content.untracked.empty() || !content.exact.empty()) {
        auto tree = edit_tree(repo, nullptr, {}, content.untracked);
        if (!tree) {
            return util::fail(tree.error());
        }
        auto commit = write_commit(repo, sig, untracked_message, *tree, {});
        if (!commit) {
            return util::fail(commit.error());
        }
        parents.push_back(*commit);
    }
    if (!content.exact.empty()) {
        std::vector<CapturedEntry> blobs;
        for (const auto& [path, id] : content.exact) {
            blobs.push_back(CapturedEntry{path, id, GIT_FILEMODE_BLOB});
        }
        auto tree = edit_tree(repo, nullptr, {}, blobs);
        if (!tree) {
            return util::fail(tree.error());
        }
        auto commit = write_commit(repo, sig, std::string(exact_content_message).c_str(), *tree, {});
        if (!commit) {
            return util::fail(commit.error());
        }
        parents.push_back(*commit);
    }
    const std::string message = entry_message(subject, worktree_name(repo), content.permissions);
    // A failing run that is tried again and again would save the same changes each time: the
    // newest entry already holding them is used instead of a copy.
    if (subject == saved_subject) {
        if (auto same = newest_identical_entry(repo, message, *work_tree_id, parents)) {
            return *same;
        }
    }
    auto entry = write_commit(repo, sig, message.c_str(), *work_tree_id, parents);
    if (!entry) {
        return util::fail(entry.error());
    }
    util::checkpoint("backup-written");
    if (auto updated = update_stash_ref(repo, *entry, sig, subject); !updated) {
        return util::fail(updated.error());
    }
    return *entry;
}

// Records the permission bits of the file at `path` when they are not the usual ones for `mode`.
void note_permissions(const std::filesystem::path& work_dir, const util::RepoPath& path, std::uint32_t mode,
                      std::map<util::RepoPath, mode_t>& permissions) {
    if (!is_regular_mode(mode)) {
        return;
    }
    struct stat st{};
    if (::lstat((work_dir / std::filesystem::path(path)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) != usual_permissions(mode)) {
        permissions[path] = st.st_mode & 07777;
    }
}

}  // namespace

util::Result<BackupGuard> back_up(git_repository* repo, const std::filesystem::path& work_dir,
                                  const status::FileSelection& selection, cli::StashScope scope,
                                  const report::Line& parent, const RunLock& run_lock) {
    auto state = std::make_unique<BackupState>(parent, work_dir, run_lock);
    state->repository = repo;
    state->lint_paths = selection.paths;
    state->modified = selection.modified;
    state->deleted = selection.deleted;
    state->untracked = selection.untracked;
    state->beyond_partial = scope != cli::StashScope::Partial;

    std::set<util::RepoPath> staged;
    for (const auto& change : selection.changes) {
        staged.insert(change.path);
    }

    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, git::last_error(rc)));
    }
    state->index.reset(raw_index);
    // The selection may have loaded it a moment ago; make sure it is what is on disk now.
    if (const int rc = git_index_read(raw_index, 0); rc < 0) {
        return util::fail(workflow_error(WorkflowError::FilterPipeline, git::last_error(rc)));
    }
    auto settings = read_capture_settings(repo);
    if (!settings) {
        return util::fail(settings.error());
    }
    state->capture_settings = *settings;

    auto index_mode = [&](const util::RepoPath& path) -> std::uint32_t {
        const git_index_entry* entry = git_index_get_bypath(raw_index, path.c_str(), 0);
        return entry != nullptr ? entry->mode : 0;
    };

    EntryContent content;
    // Captures `path` and, when checking the blob out again would not give back the same bytes,
    // keeps those bytes too; notes permission bits that are not the usual ones.
    auto capture_exactly = [&](const util::RepoPath& path, std::uint32_t mode) -> util::Result<CapturedEntry> {
        auto entry = capture(repo, work_dir, path, *settings, mode);
        if (!entry) {
            return util::fail(entry.error());
        }
        auto exact = exact_bytes(repo, work_dir, *entry);
        if (!exact) {
            return util::fail(exact.error());
        }
        if (*exact) {
            content.exact[path] = **exact;
        }
        note_permissions(work_dir, path, entry->mode, content.permissions);
        return entry;
    };
    for (const auto& path : selection.modified) {
        auto entry = capture_exactly(path, index_mode(path));
        if (!entry) {
            return util::fail(entry.error());
        }
        content.tracked.push_back(std::move(*entry));
        if (state->beyond_partial || staged.contains(path)) {
            state->hidden_modified.insert(path);
        }
    }
    for (const auto& path : selection.untracked) {
        auto entry = capture_exactly(path, 0);
        if (!entry) {
            return util::fail(entry.error());
        }
        content.untracked.push_back(std::move(*entry));
    }
    for (const auto& path : selection.deleted) {
        if (occupied(work_dir, path)) {
            state->occupied.insert(path);
        } else if (state->beyond_partial || staged.contains(path)) {
            state->hidden_deleted.insert(path);
        }
    }
    // The bits of the linted files too: a command may replace a file by one with other bits.
    for (const auto& path : selection.paths) {
        if (!content.permissions.contains(path)) {
            note_permissions(work_dir, path, index_mode(path), content.permissions);
        }
    }
    state->permissions = content.permissions;
    if (content.tracked.empty() && state->hidden_deleted.empty() && content.untracked.empty()) {
        return BackupGuard(std::move(state));
    }

    report::Line line = parent.add_line("Backing up working tree");
    line.set_state(report::LineState::STARTED);
    auto failed = [&line](util::Error error) {
        line.set_state(report::LineState::FAILED);
        return util::fail(std::move(error));
    };

    auto signature = resolve_committer(repo);
    if (!signature) {
        return failed(signature.error());
    }
    const git_signature* sig = signature->get();
    auto base = resolve_base(repo, sig);
    if (!base) {
        return failed(base.error());
    }

    // Index state: the base with every staged change applied. Intent-to-add entries are left
    // out, as git leaves them out of every tree it writes.
    std::vector<util::RepoPath> index_removals;
    std::vector<CapturedEntry> index_inserts;
    for (const auto& change : selection.changes) {
        if (change.kind == status::IndexChange::Kind::Deleted) {
            index_removals.push_back(change.path);
            continue;
        }
        if (!is_valid_entry_mode(change.mode)) {
            continue;
        }
        const git_index_entry* entry = git_index_get_bypath(raw_index, change.path.c_str(), 0);
        if (entry != nullptr && (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) {
            continue;
        }
        index_inserts.push_back(CapturedEntry{change.path, change.id, change.mode});
    }
    auto index_tree_id = edit_tree(repo, base->tree.get(), index_removals, index_inserts);
    if (!index_tree_id) {
        return failed(index_tree_id.error());
    }
    content.removals.assign(selection.deleted.begin(), selection.deleted.end());
    auto entry = write_entry(repo, sig, *base, *index_tree_id, content, backup_subject);
    if (!entry) {
        return failed(entry.error());
    }
    state->backup = *entry;
    line.set_message(fmt::format("Backed up working tree in stash {}", stash_id_text(repo, *entry)));
    line.set_state(report::LineState::COMPLETED);
    util::checkpoint("backed-up");
    return BackupGuard(std::move(state));
}

util::Result<git_oid> save_changes(git_repository* repo, const std::filesystem::path& work_dir,
                                   const std::vector<util::RepoPath>& paths) {
    auto signature = resolve_committer(repo);
    if (!signature) {
        return util::fail(signature.error());
    }
    const git_signature* sig = signature->get();
    auto settings = read_capture_settings(repo);
    if (!settings) {
        return util::fail(settings.error());
    }
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repo); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    git::Index index(raw_index);
    if (const int rc = git_index_read(index.get(), 0); rc < 0) {
        return util::fail(workflow_error(WorkflowError::IndexRead, git::last_error(rc)));
    }
    auto base = resolve_base(repo, sig);
    if (!base) {
        return util::fail(base.error());
    }
    // The index as it is now, so that what is staged at this moment is kept as well; with
    // unmerged entries it has no tree, and the base stands in.
    git_oid index_tree{};
    if (git_index_write_tree_to(&index_tree, index.get(), repo) < 0) {
        index_tree = base->tree ? *git_tree_id(base->tree.get()) : git_oid{};
        if (!base->tree) {
            auto empty = edit_tree(repo, nullptr, {}, {});
            if (!empty) {
                return util::fail(empty.error());
            }
            index_tree = *empty;
        }
    }
    EntryContent content;
    for (const auto& path : paths) {
        const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        auto captured = capture(repo, work_dir, path, *settings, entry != nullptr ? entry->mode : 0);
        if (!captured) {
            return util::fail(captured.error());
        }
        auto exact = exact_bytes(repo, work_dir, *captured);
        if (!exact) {
            return util::fail(exact.error());
        }
        if (*exact) {
            content.exact[path] = **exact;
        }
        note_permissions(work_dir, path, captured->mode, content.permissions);
        (entry != nullptr ? content.tracked : content.untracked).push_back(std::move(*captured));
    }
    return write_entry(repo, sig, *base, index_tree, content, saved_subject);
}

// ---------------------------------------------------------------------------------------------
// Dropping the entry

namespace {

struct ReflogLine {
    std::string old_id;
    std::string new_id;
    std::string rest;  // "<signature>\t<message>" exactly as read
};

}  // namespace

util::Result<void> drop_backup(const BackupGuard& guard) {
    const BackupState& state = guard.state();
    if (!state.backup) {
        return {};
    }
    return drop_stash_entry(state.repository, *state.backup, *state.run_lock);
}

util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& dropped_id, const RunLock& run_lock) {
    const std::filesystem::path common = git_repository_commondir(repo);
    const std::filesystem::path ref_path = common / "refs" / "stash";
    const std::filesystem::path log_path = common / "logs" / "refs" / "stash";
    struct stat st{};
    if (::lstat(log_path.c_str(), &st) != 0) {
        return {};
    }

    // Both locks before anything is read, so nobody can add an entry we would then overwrite.
    auto ref_lock = LockFile::acquire(ref_path);
    if (!ref_lock) {
        return util::fail(workflow_error(WorkflowError::Lock, std::nullopt, ref_lock.error().to_string()));
    }
    run_lock.journal_lock_file(ref_lock->path());
    auto log_lock = LockFile::acquire(log_path);
    if (!log_lock) {
        return util::fail(workflow_error(WorkflowError::Lock, std::nullopt, log_lock.error().to_string()));
    }
    run_lock.journal_lock_file(log_lock->path());
    util::checkpoint("dropping");

    std::string content;
    {
        std::ifstream in(log_path, std::ios::binary);
        if (in) {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            if (in.bad()) {
                return util::fail(workflow_error(WorkflowError::ReflogRead, util::errno_error(errno)));
            }
            content = buffer.str();
        } else if (errno != ENOENT) {
            return util::fail(workflow_error(WorkflowError::ReflogRead, util::errno_error(errno)));
        }
    }

    const std::string dropped = git_oid_tostr_s(&dropped_id);
    const std::size_t hex = dropped.size();
    std::vector<ReflogLine> kept;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        if (line.size() < 2 * hex + 2 || line[hex] != ' ' || line[2 * hex + 1] != ' ') {
            return util::fail(workflow_error(WorkflowError::ReflogRead,
                                             util::Error(fmt::format("malformed reflog line '{}'", line))));
        }
        ReflogLine entry{std::string(line.substr(0, hex)), std::string(line.substr(hex + 1, hex)),
                         std::string(line.substr(2 * hex + 2))};
        if (entry.new_id != dropped) {
            kept.push_back(std::move(entry));
        }
    }

    std::string rewritten;
    std::string previous(hex, '0');
    for (const auto& entry : kept) {
        rewritten += fmt::format("{} {} {}\n", previous, entry.new_id, entry.rest);
        previous = entry.new_id;
    }
    if (auto written = log_lock->write(rewritten); !written) {
        return util::fail(workflow_path_error(WorkflowError::FileWrite, log_path.string(), written.error()));
    }
    if (auto committed = log_lock->commit(); !committed) {
        return util::fail(workflow_path_error(WorkflowError::FileWrite, log_path.string(), committed.error()));
    }

    if (!kept.empty()) {
        if (auto written = ref_lock->write(kept.back().new_id + "\n"); !written) {
            return util::fail(workflow_path_error(WorkflowError::FileWrite, ref_path.string(), written.error()));
        }
        if (auto committed = ref_lock->commit(); !committed) {
            return util::fail(workflow_path_error(WorkflowError::FileWrite, ref_path.string(), committed.error()));
        }
        return {};
    }

    ref_lock->release();
    git_transaction* raw = nullptr;
    int rc = git_transaction_new(&raw, repo);
    git::Transaction tx(raw);
    if (rc == 0) {
        rc = git_transaction_lock_ref(tx.get(), stash_ref);
    }
    if (rc == 0) {
        rc = git_transaction_remove(tx.get(), stash_ref);
    }
    if (rc == 0) {
        rc = git_transaction_commit(tx.get());
    }
    if (rc < 0 && rc != GIT_ENOTFOUND) {
        return util::fail(workflow_error(WorkflowError::RefDelete, git::last_error(rc)));
    }
    // Removing the reference leaves its log behind, and a later stash would list the dropped
    // entries again from it.
    if (::unlink(log_path.c_str()) != 0 && errno != ENOENT) {
        return util::fail(workflow_error(WorkflowError::RefDelete, util::errno_error(errno)));
    }
    return {};
}

}  // namespace workflow
