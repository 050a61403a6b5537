#pragma once

#include "git/index/index_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace git {

// The bytes of `blob` as the object database holds them. Error: the library's.
util::Result<std::string> blob_bytes(git_repository* repo, const git_oid& blob);

// Which paths of a repository have their content converted between git's form and the working
// tree's. When nothing in the repository can convert (see may_convert_any), every answer is no
// without the per-path attribute and filter lookup, and content goes in and out as plain bytes.
class Conversions {
public:
    // Decided once for `repo` as `index` and the attribute files are now.
    static util::Result<Conversions> decide(git_repository* repo, const IndexFile& index,
                                            const std::filesystem::path& work_dir);
    // Undecided: every path is looked up.
    static const Conversions& look_up_each();

    // Whether staging or checking out `path` converts its content (see has_conversion).
    util::Result<bool> converts(git_repository* repo, std::string_view path) const;
    // No path can be converted.
    bool none() const { return !m_any; }

private:
    explicit Conversions(bool any) : m_any(any) {}
    bool m_any;
};

// The id `git add` would give the file at `fs_path` (path `path` in the repository): its bytes
// through the to-git conversion of its path. Error: the library's.
util::Result<git_oid> hash_worktree_file(git_repository* repo, const Conversions& conversions,
                                         const std::filesystem::path& fs_path, std::string_view path);

// The id `git add` would give the symbolic link at `fs_path`: the blob of its target. `size` is
// the length lstat gave, a hint for the buffer. Error: the system's or the library's.
util::Result<git_oid> hash_worktree_link(const std::filesystem::path& fs_path, std::size_t size);

// The content of `blob` as checking it out at `path` would write it: line endings, `ident` and
// smudge drivers applied, exactly like `git cat-file --filters`. Binary content comes back as it
// is, never empty.
util::Result<std::string> blob_to_worktree(git_repository* repo, const git_oid& blob, std::string_view path,
                                           const Conversions& conversions = Conversions::look_up_each());

// `content` (git's form) as checking it out at `path` would write it: the to-worktree conversion
// of the path applied to a buffer.
util::Result<std::string> content_to_worktree(git_repository* repo, std::string_view path, std::string_view content);

// Whether staging or checking out `path` converts its content at all (line endings, `ident`,
// filter drivers). When neither direction does, the stored and the working-tree bytes are the
// same, and a caller can skip comparing them.
util::Result<bool> has_conversion(git_repository* repo, std::string_view path);

// False when no path of the repository can be converted at all: core.autocrlf is off and no
// attribute file (the tracked `.gitattributes` files, in the working tree and in the index,
// `info/attributes`, core.attributesFile and the system file) names an attribute that converts
// (`text`, `eol`, `crlf`, `ident`, `filter`, `working-tree-encoding`). Then every file is stored as
// its bytes, and a caller can skip the per-path attribute and filter lookup. True when in doubt.
util::Result<bool> may_convert_any(git_repository* repo, const IndexFile& index,
                                   const std::filesystem::path& work_dir);

}  // namespace git
