/*
 * Writes stash commits, publishes them on refs/stash, lists them and drops single entries.
 * push_stash goes through a libgit2 reference transaction, while drop_stash_entry rewrites the
 * reflog and the reference itself under their lock files. Both waits use lock_patience as a
 * deadline and pause_before_retry between attempts, so a lock held by another process is waited
 * for instead of failing at once.
 */
#include "git/stash.hpp"

#include "git/abbrev.hpp"
#include "git/error.hpp"
#include "git/index/lock_file.hpp"
#include "git/owners.hpp"
#include "util/checkpoint.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

namespace git {
namespace {

// One line of the stash reflog, split at its first two spaces; a rewrite keeps new_id and rest and
// works out the old id again from the entry before it.
struct ReflogLine {
    std::string old_id;
    std::string new_id;
    std::string rest;  // "<signature>\t<message>" exactly as read
};

using Clock = std::chrono::steady_clock;

// How long taking a lock of the stash waits for another process to let go of it. git waits 100 ms
// for a reference's lock by default; two linked worktrees committing at once hold the stash's
// locks in turn, for longer than that on a busy machine, and giving up leaves one of them with a
// backup it could not drop, or without the backup it needs to start.
constexpr auto lock_patience = std::chrono::seconds(1);

// A pause before the next attempt: growing, and uneven, so that two waiting processes do not
// keep colliding in step.
void pause_before_retry(unsigned attempt) {
    // Seeded with the process id so that two processes waiting on the same lock draw different
    // pauses; thread_local keeps threads from sharing one generator.
    static thread_local std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    // Attempt 0 caps at 1, attempt 3 at 8, attempt 5 at 32, and attempt 6 and later at 50. The
    // pause is 1 ms up to that cap, so the first retry always waits exactly 1 ms.
    const unsigned ceiling = std::min(50U, 1U << std::min(attempt, 6U));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % ceiling));
}

// LockFile::acquire, tried again while the lock file exists, until `deadline`.
util::Result<LockFile> acquire_patiently(const std::filesystem::path& target, Clock::time_point deadline) {
    std::filesystem::path lock_path = target;
    lock_path += ".lock";
    for (unsigned attempt = 0;; ++attempt) {
        auto lock = LockFile::acquire(target);
        struct stat st{};
        // Stops on success, at the deadline, or when no lock file exists, since the failure then
        // had some other cause; each stop returns that attempt's own result, errors included.
        if (lock || Clock::now() >= deadline || ::lstat(lock_path.c_str(), &st) != 0) {
            return lock;
        }
        pause_before_retry(attempt);
    }
}

}  // namespace

// The owners keep the tree and every parent alive until git_commit_create has read them. The null
// reference name moves no reference, and the null encoding writes no encoding header.
util::Result<git_oid> write_commit(git_repository* repo, const git_signature* sig, const char* message,
                                   const git_oid& tree_id, const std::vector<git_oid>& parent_ids) {
    git_tree* raw_tree = nullptr;
    if (const int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) {
        return util::fail(last_error(rc));
    }
    Tree tree(raw_tree);
    std::vector<Commit> parents;
    std::vector<const git_commit*> parent_ptrs;
    for (const auto& id : parent_ids) {
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repo, &id); rc < 0) {
            return util::fail(last_error(rc));
        }
        parents.emplace_back(raw);
        parent_ptrs.push_back(raw);
    }
    git_oid id{};
    if (const int rc = git_commit_create(&id, repo, nullptr, sig, sig, nullptr, message, tree.get(),
                                         parent_ptrs.size(), parent_ptrs.data());
        rc < 0) {
        return util::fail(last_error(rc));
    }
    return id;
}

// Each attempt uses a new transaction and frees the old one before pausing. Only GIT_ELOCKED
// before the deadline is retried; any other failure, or GIT_ELOCKED after the deadline, is
// returned.
util::Result<void> push_stash(git_repository* repo, const git_oid& id, const git_signature* sig,
                              std::string_view message) {
    // libgit2 logs only refs/heads and a few other namespaces unless the log already exists.
    if (const int rc = git_reference_ensure_log(repo, stash_ref); rc < 0) {
        return util::fail(last_error(rc));
    }
    const auto deadline = Clock::now() + lock_patience;
    for (unsigned attempt = 0;; ++attempt) {
        git_transaction* raw = nullptr;
        if (const int rc = git_transaction_new(&raw, repo); rc < 0) {
            return util::fail(last_error(rc));
        }
        Transaction tx(raw);
        int rc = git_transaction_lock_ref(tx.get(), stash_ref);
        if (rc == GIT_ELOCKED && Clock::now() < deadline) {
            tx.reset();
            pause_before_retry(attempt);
            continue;
        }
        if (rc == 0) {
            // The std::string makes the message null-terminated, which a string_view need not be;
            // the temporary lives until the call returns.
            rc = git_transaction_set_target(tx.get(), stash_ref, &id, sig, std::string(message).c_str());
        }
        if (rc == 0) {
            rc = git_transaction_commit(tx.get());
        }
        if (rc < 0) {
            return util::fail(last_error(rc));
        }
        return {};
    }
}

util::Result<void> drop_stash_entry(git_repository* repo, const git_oid& id, const LockTaken& lock_taken) {
    const std::filesystem::path common = git_repository_commondir(repo);
    const std::filesystem::path ref_path = common / "refs" / "stash";
    const std::filesystem::path log_path = common / "logs" / "refs" / "stash";
    struct stat st{};
    if (::lstat(log_path.c_str(), &st) != 0) {
        return {};
    }

    // Both locks before anything is read, so nobody can add an entry we would then overwrite.
    const auto deadline = Clock::now() + lock_patience;
    // Locks the reference before its log, both against one deadline, so the two waits together
    // stay near lock_patience. Each path goes to lock_taken as soon as it is held.
    auto ref_lock = acquire_patiently(ref_path, deadline);
    if (!ref_lock) {
        return util::fail(ref_lock.error().as(StashDropError::Lock));
    }
    lock_taken(ref_lock->path());
    auto log_lock = acquire_patiently(log_path, deadline);
    if (!log_lock) {
        return util::fail(log_lock.error().as(StashDropError::Lock));
    }
    lock_taken(log_lock->path());
    util::checkpoint("dropping");

    std::string content;
    // A log that disappears between the lstat and the lock reads as empty, keeps no entries, and
    // so leads to the reference being removed.
    if (const util::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        auto read = util::read_all(fd.get());
        if (!read) {
            return util::fail(read.error().as(StashDropError::ReadLog));
        }
        content = std::move(*read);
    } else if (errno != ENOENT) {
        return util::fail(util::Error(StashDropError::ReadLog, std::strerror(errno)));
    }

    const std::string dropped = git_oid_tostr_s(&id);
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
        // A line has the form '<old> <new> <rest>'. With hex 40 it needs spaces at positions 40
        // and 81 and at least 82 characters, and rest begins at 82.
        if (line.size() < 2 * hex + 2 || line[hex] != ' ' || line[2 * hex + 1] != ' ') {
            return util::fail(util::Error(StashDropError::ReadLog, fmt::format("malformed reflog line '{}'", line)));
        }
        ReflogLine entry{std::string(line.substr(0, hex)), std::string(line.substr(hex + 1, hex)),
                         std::string(line.substr(2 * hex + 2))};
        // Every line that names the dropped commit as its new id is removed, so a commit pushed
        // twice loses both of its entries.
        if (entry.new_id != dropped) {
            kept.push_back(std::move(entry));
        }
    }

    std::string rewritten;
    // The chain restarts from the zero id. Dropping B from 0→A, A→B, B→C leaves 0→A, A→C, so each
    // old id again names the entry before it.
    std::string previous(hex, '0');
    for (const auto& entry : kept) {
        rewritten += fmt::format("{} {} {}\n", previous, entry.new_id, entry.rest);
        previous = entry.new_id;
    }
    if (auto written = log_lock->write(rewritten); !written) {
        return util::fail(StashDropError::Write, log_path.string(), written);
    }
    if (auto committed = log_lock->commit(); !committed) {
        return util::fail(StashDropError::Write, log_path.string(), committed);
    }

    if (!kept.empty()) {
        // The log's last line is its newest entry, so that line's new id becomes the target of
        // refs/stash.
        if (auto written = ref_lock->write(kept.back().new_id + "\n"); !written) {
            return util::fail(StashDropError::Write, ref_path.string(), written);
        }
        if (auto committed = ref_lock->commit(); !committed) {
            return util::fail(StashDropError::Write, ref_path.string(), committed);
        }
        return {};
    }

    // With no entries left the reference goes entirely. Its own lock is released first so that the
    // libgit2 transaction can take the lock itself.
    ref_lock->release();
    git_transaction* raw = nullptr;
    int rc = git_transaction_new(&raw, repo);
    Transaction tx(raw);
    if (rc == 0) {
        rc = git_transaction_lock_ref(tx.get(), stash_ref);
    }
    if (rc == 0) {
        rc = git_transaction_remove(tx.get(), stash_ref);
    }
    if (rc == 0) {
        rc = git_transaction_commit(tx.get());
    }
    // GIT_ENOTFOUND means the reference was already gone, which is the end state this branch
    // wants.
    if (rc < 0 && rc != GIT_ENOTFOUND) {
        return util::fail(last_error(rc).as(StashDropError::DeleteRef));
    }
    // Removing the reference leaves its log behind, and a later stash would list the dropped
    // entries again from it.
    if (::unlink(log_path.c_str()) != 0 && errno != ENOENT) {
        return util::fail(util::Error(StashDropError::DeleteRef, std::strerror(errno)));
    }
    return {};
}

// Grows abbreviate_id's text by one character of the full id at a time while the text is only
// decimal digits; an id made only of digits ends at full length.
std::string stash_id_text(git_repository* repo, const git_oid& id) {
    std::string text = abbreviate_id(repo, id);
    const std::string full = git_oid_tostr_s(&id);
    auto all_digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    while (all_digits(text) && text.size() < full.size()) {
        text = full.substr(0, text.size() + 1);
    }
    return text;
}

util::Result<std::vector<git_oid>> stash_entry_ids(git_repository* repo) {
    git_reflog* raw = nullptr;
    if (const int rc = git_reflog_read(&raw, repo, stash_ref); rc < 0) {
        return util::fail(last_error(rc));
    }
    const Reflog reflog(raw);
    std::vector<git_oid> ids;
    // libgit2 puts the newest reflog entry at index 0, so ids come out newest first; a missing
    // reflog reads as empty and gives none.
    const std::size_t count = git_reflog_entrycount(reflog.get());
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(*git_reflog_entry_id_new(git_reflog_entry_byindex(reflog.get(), i)));
    }
    return ids;
}

}  // namespace git
