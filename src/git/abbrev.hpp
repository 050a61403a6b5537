#pragma once

#include <git2.h>

#include <string>

namespace git {

// `id` abbreviated as git abbreviates it: `core.abbrev` (a number, "auto", "no"/"false"), the
// automatic length growing with the number of packed objects, then long enough to be unique.
// The full hexadecimal id when anything fails.
std::string abbreviate_id(git_repository* repo, const git_oid& id);

}  // namespace git
