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

}  // namespace git
