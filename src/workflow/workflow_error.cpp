/*
 * Turns error kinds into user-facing text and rewraps tagged errors from the git layer as workflow
 * errors. `workflow_message` picks the text for a kind; only the kinds whose text names a file or
 * carries prepared text use `path`. `workflow_error` pairs that text with the kind and an optional
 * cause. The translators (`committer_error`, `tree_edit_error`, `stash_drop_error`,
 * `index_update_error`) each look for one git tag on an error, map it to a workflow kind, and
 * return the error unchanged when that tag is absent.
 */
#include "workflow/workflow_error.hpp"

#include "git/index_update.hpp"
#include "git/signature.hpp"
#include "git/stash.hpp"
#include "git/tree_edit.hpp"
#include "util/repo_path.hpp"
#include "util/shown.hpp"

#include <fmt/format.h>

#include <cassert>

namespace workflow {

// Kinds that mention a file quote `path` through `util::quote_path`; the others ignore it, so
// callers may leave it empty for them.
std::string workflow_message(WorkflowError kind, std::string_view path) {
    switch (kind) {
    case WorkflowError::Restore: return "could not restore the working tree";
    case WorkflowError::TreeDecode: return "failed to read tree from commit";
    case WorkflowError::TreeEditInit: return "failed to create tree editor";
    case WorkflowError::TreeEdit: return "failed to edit tree";
    case WorkflowError::TreeEditorWrite: return "failed to write edited tree";
    case WorkflowError::ObjectWrite: return "failed to write object";
    case WorkflowError::RefWrite: return "failed to create stash ref";
    case WorkflowError::RefDelete: return "failed to delete stash ref";
    case WorkflowError::IndexRead: return "failed to read index";
    case WorkflowError::IndexWrite: return "failed to write index";
    case WorkflowError::ObjectFind: return "failed to read object";
    case WorkflowError::TreeTraverse: return "failed to traverse tree";
    case WorkflowError::NonOsPath: return util::non_os_path_message(path);
    case WorkflowError::NoIdentity:
        return "failed to determine committer identity; set user.name and user.email in git config";
    case WorkflowError::CommitterTime: return "invalid committer time";
    case WorkflowError::CommitterValidation: return "invalid committer signature";
    case WorkflowError::FileRead: return fmt::format("failed to read {}", util::quote_path(path));
    case WorkflowError::FileWrite: return fmt::format("failed to write {}", util::quote_path(path));
    // Here `path` is the whole message rather than a path; the lock translators below pass the git
    // error's full `to_string()` text.
    case WorkflowError::Lock: return std::string(path);
    case WorkflowError::MergeResourceCache: return "failed to create merge resource cache";
    case WorkflowError::BlobMergeOptions: return "failed to load merge options";
    case WorkflowError::FilterPipeline: return "failed to create filter pipeline";
    case WorkflowError::MergeResource:
    case WorkflowError::MergePrepare: return fmt::format("failed to merge {}", util::quote_path(path));
    case WorkflowError::ConvertToWorktree: return fmt::format("failed to convert {} to worktree form", util::quote_path(path));
    case WorkflowError::Capture: return fmt::format("failed to capture {}", util::quote_path(path));
    case WorkflowError::Status: return "failed to compute repository status";
    case WorkflowError::ReflogRead: return "failed to read stash reflog";
    case WorkflowError::Checkout: return "failed to check out files";
    case WorkflowError::StatOptions: return "failed to load stat options";
    case WorkflowError::BigFileThreshold: return "failed to read core.bigFileThreshold";
    case WorkflowError::InvalidConfig: return "invalid configuration";
    case WorkflowError::EmptyCommit:
        return "the commands undid every staged change, so the commit would be empty; the changes are back as "
               "they were (--allow-empty allows an empty result)";
    case WorkflowError::BeyondSymlink: return fmt::format("refusing to stage {}, which is beyond a symbolic link",
                                                         util::quote_path(path));
    case WorkflowError::HiddenWorkReturned:
        // Unlike FileRead and FileWrite, `path` is not quoted here, because the caller hands in a
        // list whose entries are already quoted.
        return fmt::format("not staging {}: changed during the run, it holds unstaged changes that were hidden from "
                           "the commands (an editor saving a file while the commands run does this); if the commands "
                           "made the same changes themselves, stage the file with `git add` and commit again",
                           path);  // a list of paths, each quoted already
    }
    // Reached only when `kind` matches none of the cases above, such as a value cast from an
    // unlisted integer.
    return "workflow error";
}

// For Restore, NonOsPath, NoIdentity and Lock, any cause the caller passes is discarded. Every
// other kind keeps the given cause as its chain.
util::Error workflow_error(WorkflowError kind, std::optional<util::Error> cause, std::string_view path) {
    // These stand alone: the message already says all there is (a lock failure is its own text).
    if (kind == WorkflowError::Restore || kind == WorkflowError::NonOsPath || kind == WorkflowError::NoIdentity ||
        kind == WorkflowError::Lock) {
        cause.reset();
    }
    // The kind travels with the error, so callers further up can match on it the way the
    // translators below match on git kinds.
    return util::Error(kind, workflow_message(kind, path), std::move(cause));
}

// A Date-tagged error becomes "invalid committer time" and keeps the original as its cause. A
// NoIdentity one is rebuilt with no cause, because workflow_error drops causes for that kind.
util::Error committer_error(const util::Error& error) {
    if (const auto kind = error.kind<git::CommitterError>()) {
        switch (*kind) {
            case git::CommitterError::NoIdentity: return workflow_error(WorkflowError::NoIdentity);
            case git::CommitterError::Date: return workflow_error(WorkflowError::CommitterTime, error);
            case git::CommitterError::Invalid: return workflow_error(WorkflowError::CommitterValidation, error);
        }
    }
    return error;  // untagged: passed on as it is
}

// A Read tag maps to ObjectFind rather than to a tree-read kind; each result keeps the git error
// as its cause.
util::Error tree_edit_error(const util::Error& error) {
    if (const auto kind = error.kind<git::TreeEditError>()) {
        switch (*kind) {
            case git::TreeEditError::Read: return workflow_error(WorkflowError::ObjectFind, error);
            case git::TreeEditError::Edit: return workflow_error(WorkflowError::TreeEdit, error);
            case git::TreeEditError::Write: return workflow_error(WorkflowError::TreeEditorWrite, error);
        }
    }
    return error;  // untagged: passed on as it is
}

util::Error stash_drop_error(const util::Error& error) {
    if (const auto kind = error.kind<git::StashDropError>()) {
        switch (*kind) {
            // The git error's full text becomes the message, and no separate cause is kept, so
            // that text is shown only once.
            case git::StashDropError::Lock: return workflow_error(WorkflowError::Lock, std::nullopt, error.to_string());
            case git::StashDropError::ReadLog: return workflow_error(WorkflowError::ReflogRead, error);
            case git::StashDropError::Write:
                // The Write case depends on the git error carrying a cause. Its own message is
                // used as the file path, and its cause becomes the underlying error. The assert
                // checks this only in builds without NDEBUG.
                assert(error.cause() != nullptr);
                return workflow_path_error(WorkflowError::FileWrite, error.message(), *error.cause());
            case git::StashDropError::DeleteRef: return workflow_error(WorkflowError::RefDelete, error);
        }
    }
    return error;  // untagged: passed on as it is
}

// Lock failures are handled as in `stash_drop_error`; Read and Write keep the git error as their
// cause.
util::Error index_update_error(const util::Error& error) {
    if (const auto kind = error.kind<git::IndexUpdateError>()) {
        switch (*kind) {
            case git::IndexUpdateError::Lock: return workflow_error(WorkflowError::Lock, std::nullopt, error.to_string());
            case git::IndexUpdateError::Read: return workflow_error(WorkflowError::IndexRead, error);
            case git::IndexUpdateError::Write: return workflow_error(WorkflowError::IndexWrite, error);
        }
    }
    return error;  // untagged: passed on as it is
}

}  // namespace workflow
