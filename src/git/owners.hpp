/*
 * Gives each libgit2 handle type an owning unique_ptr whose deleter calls that type's free
 * function, and wraps git_buf so that its memory is disposed when the wrapper is destroyed.
 * GitFree takes the free function as a non-type template parameter, so each alias's deleter is
 * stateless and adds no storage to the pointer.
 */
#pragma once

#include <git2.h>

#include <memory>
#include <string_view>

namespace git {

// Each libgit2 handle has exactly one owner, which frees it with the matching function.
template <auto free_fn>
struct GitFree {
    // Templated on T so that one deleter serves whatever pointer type free_fn accepts; an alias
    // paired with the wrong free function fails to compile.
    template <class T>
    void operator()(T* p) const {
        free_fn(p);
    }
};

using Repository = std::unique_ptr<git_repository, GitFree<git_repository_free>>;
using Index = std::unique_ptr<git_index, GitFree<git_index_free>>;
using Object = std::unique_ptr<git_object, GitFree<git_object_free>>;
using Commit = std::unique_ptr<git_commit, GitFree<git_commit_free>>;
using Tree = std::unique_ptr<git_tree, GitFree<git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry_free>>;
using TreeBuilder = std::unique_ptr<git_treebuilder, GitFree<git_treebuilder_free>>;
using Blob = std::unique_ptr<git_blob, GitFree<git_blob_free>>;
using Diff = std::unique_ptr<git_diff, GitFree<git_diff_free>>;
using StatusList = std::unique_ptr<git_status_list, GitFree<git_status_list_free>>;
using Reference = std::unique_ptr<git_reference, GitFree<git_reference_free>>;
using Reflog = std::unique_ptr<git_reflog, GitFree<git_reflog_free>>;
using Config = std::unique_ptr<git_config, GitFree<git_config_free>>;
using Signature = std::unique_ptr<git_signature, GitFree<git_signature_free>>;
using Odb = std::unique_ptr<git_odb, GitFree<git_odb_free>>;
using Transaction = std::unique_ptr<git_transaction, GitFree<git_transaction_free>>;
using Revwalk = std::unique_ptr<git_revwalk, GitFree<git_revwalk_free>>;
using FilterList = std::unique_ptr<git_filter_list, GitFree<git_filter_list_free>>;
using MergeFileResult = std::unique_ptr<git_merge_file_result, GitFree<git_merge_file_result_free>>;

// A git_buf that frees itself.
class Buf {
public:
    Buf() = default;
    // Copying would dispose the same buffer twice; declaring the copy operations also suppresses
    // the implicit moves, so a Buf stays where it was made.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { git_buf_dispose(&m_buf); }

    git_buf* get() { return &m_buf; }
    // A default Buf that libgit2 never filled has a null ptr; it reads as an empty view instead of
    // being dereferenced.
    std::string_view view() const { return m_buf.ptr ? std::string_view(m_buf.ptr, m_buf.size) : std::string_view(); }

private:
    git_buf m_buf = GIT_BUF_INIT;
};

}  // namespace git
