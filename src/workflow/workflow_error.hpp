#pragma once

#include <cstdint>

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
    FileDelete,
    MergeResourceCache,
    BlobMergeOptions,
    CommandContext,
    FilterPipeline,
    MergeResource,
    MergePrepare,
    ConvertToWorktree,
    Capture,
    Status,
    ReflogRead,
    CheckoutOptions,
    Checkout,
    OdbOpen,
    FsCapabilities,
    StatOptions,
    BigFileThreshold,
};

}  // namespace workflow
