// How the repository's configuration says its index is to be written.
#pragma once

#include "git/index/index_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>

namespace git {

// Reads the write options from the configuration as git decides them for `entry_count` entries.
util::Result<IndexWriteOptions> write_options_from(git_repository* repo, std::size_t entry_count);

}  // namespace git
