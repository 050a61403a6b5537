#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workflow {

// Looks up git's alias for a subcommand ("ci" → "commit -v"), nullopt when there is none.
using AliasLookup = std::function<std::optional<std::string>(std::string_view subcommand)>;

// Whether the arguments of a git process, `args` (its argv, the program first), make a commit
// that amends the last one: the subcommand, after git's own options and through an alias, is
// `commit`, and its last `--amend` (which may be shortened, as git accepts) is not undone by a
// later `--no-amend`. Option values and everything after "--" are not options.
bool amends_last_commit(const std::vector<std::string>& args, const AliasLookup& alias);

// Whether the run was started (through the pre-commit hook) by `git commit --amend`: decided by
// the nearest git process among our ancestors. git tells its hooks nothing of the kind, so the
// command line of that process is read where the system shows it (/proc); false where it cannot
// be read.
bool started_by_commit_amend(const AliasLookup& alias);

}  // namespace workflow
