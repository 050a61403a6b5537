#pragma once

#include "git/owners.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace git {

// A date as git reads it from GIT_COMMITTER_DATE and GIT_AUTHOR_DATE, in the forms scripts and
// hooks set: "<seconds> <+hhmm>", "@<seconds>" (any number; a bare number only when it is too long
// to be a date), RFC 2822 ("Thu, 07 Apr 2005 22:13:13 +0200") and ISO 8601
// ("2020-01-01T00:00:00Z", "2020-01-01 00:00:00 +0100"). The seconds since the epoch and the
// offset in minutes; nullopt when `text` is none of these.
std::optional<std::pair<git_time_t, int>> parse_git_date(std::string_view text);

// Why the committer could not be resolved; every error of resolve_committer carries one.
enum class CommitterError : std::uint8_t {
    NoIdentity,  // no name or no e-mail anywhere (or no configuration to look in)
    Date,        // GIT_COMMITTER_DATE cannot be read: "cannot parse date '<text>'"
    Invalid,     // the library refused name, e-mail or time; the message is the library's
};

// The committer as git resolves it: GIT_COMMITTER_NAME/EMAIL/DATE first (hooks and scripts set
// them), then committer.name and committer.email, then user.name and user.email, for the e-mail
// finally $EMAIL; the current time and the local offset.
util::Result<Signature> resolve_committer(git_repository* repo);

}  // namespace git
