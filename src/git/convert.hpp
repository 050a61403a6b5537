#pragma once

#include "util/result.hpp"

#include <git2.h>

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

}  // namespace git
