#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace workflow {

// Failures of the backup, apply and restore workflow. Each builds a util::Error tagged with its
// enumerator; the messages live with the code that raises them.
enum class WorkflowError : std::uint8_t {
    Restore,
    TreeDecode,
    TreeEditInit,
    TreeEdit,
    TreeEditorWrite,
    ObjectWrite,
    RefWrite,
    RefDelete,
    IndexRead,
    IndexWrite,
    ObjectFind,
    TreeTraverse,
    NonOsPath,
    NoIdentity,
    CommitterTime,
    CommitterValidation,
    FileRead,
    FileWrite,
    Lock,
    MergeResourceCache,
    BlobMergeOptions,
    FilterPipeline,
    MergeResource,
    MergePrepare,
    ConvertToWorktree,
    Capture,
    Status,
    ReflogRead,
    Checkout,
    StatOptions,
    BigFileThreshold,
    InvalidConfig,  // `check` found a broken configuration and has shown it
    EmptyCommit,    // the commands undid every staged change
    BeyondSymlink,
    HiddenWorkReturned,  // files hidden from the commands came back holding the unstaged work
};

// The fixed message of `kind`; `path` fills the variants that name a path. `Lock` has no fixed
// text: it shows the locking error's own message, which its caller passes as `path`.
std::string workflow_message(WorkflowError kind, std::string_view path = {});

// An error of `kind` with its message and, where there is one, the underlying failure as cause.
util::Error workflow_error(WorkflowError kind, std::optional<util::Error> cause = std::nullopt,
                           std::string_view path = {});

// The same, for a variant that names `path`.
inline util::Error workflow_path_error(WorkflowError kind, std::string_view path, util::Error cause) {
    return workflow_error(kind, std::move(cause), path);
}

// The failures of the git plumbing under the workflow's kinds and words. Each takes an error of
// the function named, tagged with that function's own error kind.
util::Error committer_error(const util::Error& error);     // git::resolve_committer
util::Error tree_edit_error(const util::Error& error);     // git::edit_tree, git::lookup_tree
util::Error stash_drop_error(const util::Error& error);    // git::drop_stash_entry
util::Error index_update_error(const util::Error& error);  // git::IndexUpdate

}  // namespace workflow
