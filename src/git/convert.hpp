#pragma once

#include "git/index_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace git {

// The content of `blob` as checking it out at `path` would write it: line endings, `ident` and
// smudge drivers applied, exactly like `git cat-file --filters`. Binary content comes back as it
// is, never empty.
util::Result<std::string> blob_to_worktree(git_repository* repo, const git_oid& blob, std::string_view path);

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
