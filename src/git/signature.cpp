/*
 * Builds the committer signature as git does. The name and e-mail come from the GIT_COMMITTER_*
 * variables, then the committer.* and user.* configuration, with EMAIL as a last resort for the
 * address only. The time comes from GIT_COMMITTER_DATE when it is set and otherwise is the current
 * time. parse_git_date accepts three forms: a Unix timestamp (with or without '@') with an
 * optional zone, RFC 2822, and YYYY-MM-DD[T ]HH:MM:SS with an optional zone. It returns UTC
 * seconds and the zone offset in minutes, the pair git_signature_new takes.
 */
#include "git/signature.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/repository.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <time.h>
#include <initializer_list>
#include <string>

namespace git {

std::optional<std::pair<git_time_t, int>> parse_git_date(std::string_view text) {
    // Accepts Z, ±HH, ±HHMM or ±HH:MM and gives minutes east of UTC; for example, "-05:30" loses
    // its colon to become "0530" and yields -330.
    auto parse_offset = [](std::string_view tz) -> std::optional<int> {
        if (tz == "Z" || tz == "z") {
            return 0;
        }
        if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) {
            return std::nullopt;
        }
        std::string digits;
        for (char c : tz.substr(1)) {
            if (c == ':') {
                continue;
            }
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            digits += c;
        }
        // Two digits are whole hours: "+02" becomes "0200", which is 120 minutes.
        if (digits.size() == 2) {
            digits += "00";
        }
        if (digits.size() != 4) {
            return std::nullopt;
        }
        const int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2));
        return tz[0] == '-' ? -minutes : minutes;
    };
    auto all_digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::string_view rest = text;
    const bool explicit_epoch = !rest.empty() && rest.front() == '@';
    if (explicit_epoch) {
        rest.remove_prefix(1);
    }
    const auto space = rest.find(' ');
    const std::string_view first = rest.substr(0, space);
    // Like git, a bare number counts as seconds only when it is too long to be a date; after
    // "@" any number is.
    if (all_digits(first) && (explicit_epoch || first.size() > 8)) {
        // "1112911993 +0200" has 10 digits, so it is taken as seconds with offset 120; "20050407"
        // has only 8 and falls through to the date forms.
        const git_time_t seconds = std::strtoll(std::string(first).c_str(), nullptr, 10);
        if (space == std::string_view::npos) {
            return std::pair{seconds, 0};
        }
        // After a timestamp, the text following the space must be a zone; anything else rejects
        // the whole date.
        if (auto offset = parse_offset(rest.substr(space + 1))) {
            return std::pair{seconds, *offset};
        }
        return std::nullopt;
    }
    // RFC 2822, as mail and `git log --date=rfc` write it: "Thu, 07 Apr 2005 22:13:13 +0200".
    {
        std::tm tm{};
        // strptime needs a NUL-terminated string, and a string_view does not guarantee one.
        const std::string copy(text);
        const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
        if (end == nullptr) {
            // The same layout without the leading weekday.
            end = ::strptime(copy.c_str(), "%d %b %Y %H:%M:%S", &tm);
        }
        if (end != nullptr) {
            std::string_view zone(end);
            while (!zone.empty() && zone.front() == ' ') {
                zone.remove_prefix(1);
            }
            if (auto offset = parse_offset(zone)) {
                // timegm reads the local fields as if they were UTC, then the offset is
                // subtracted: 22:13:13 +0200 becomes 20:13:13 UTC.
                return std::pair{timegm(&tm) - static_cast<git_time_t>(*offset) * 60, *offset};
            }
            return std::nullopt;
        }
    }
    // YYYY-MM-DD[T ]HH:MM:SS[zone]
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const std::string_view parts[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                      text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    for (auto part : parts) {
        if (!all_digits(part)) {
            return std::nullopt;
        }
    }
    std::tm tm{};
    tm.tm_year = std::stoi(std::string(parts[0])) - 1900;
    tm.tm_mon = std::stoi(std::string(parts[1])) - 1;
    tm.tm_mday = std::stoi(std::string(parts[2]));
    tm.tm_hour = std::stoi(std::string(parts[3]));
    tm.tm_min = std::stoi(std::string(parts[4]));
    tm.tm_sec = std::stoi(std::string(parts[5]));
    // A seconds value of 60 is allowed for a leap second.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(19);
    while (!zone.empty() && zone.front() == ' ') {
        zone.remove_prefix(1);
    }
    int offset = 0;
    // A date with no zone is taken as UTC, offset 0.
    if (!zone.empty()) {
        auto parsed = parse_offset(zone);
        if (!parsed) {
            return std::nullopt;
        }
        offset = *parsed;
    }
    const git_time_t utc = timegm(&tm) - static_cast<git_time_t>(offset) * 60;
    return std::pair{utc, offset};
}

util::Result<Signature> resolve_committer(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        // The library's words alone: what is missing is the identity.
        return util::fail(snapshot.error().cause()->as(CommitterError::NoIdentity));
    }
    const Config config = std::move(*snapshot);
    // Order of lookup: the primary variable even when it is set but empty (plain getenv), then
    // each key in turn, then the fallback variable only when it is non-empty.
    auto lookup = [&](const char* env, std::initializer_list<const char*> keys,
                      const char* fallback_env) -> std::optional<std::string> {
        if (const char* value = std::getenv(env)) {
            return std::string(value);
        }
        for (const char* key : keys) {
            const char* value = nullptr;
            if (git_config_get_string(&value, config.get(), key) == 0 && value != nullptr) {
                return std::string(value);
            }
        }
        if (const char* value = fallback_env != nullptr ? env_value(fallback_env) : nullptr) {
            return std::string(value);
        }
        return std::nullopt;
    };
    // The name has no fallback variable; only the e-mail falls back to EMAIL.
    const auto name = lookup("GIT_COMMITTER_NAME", {"committer.name", "user.name"}, nullptr);
    const auto email = lookup("GIT_COMMITTER_EMAIL", {"committer.email", "user.email"}, "EMAIL");
    if (!name || !email) {
        return util::fail(util::Error(CommitterError::NoIdentity, "no committer name or e-mail"));
    }
    git_signature* raw = nullptr;
    int rc = 0;
    // An empty GIT_COMMITTER_DATE counts as unset here and gives the current time.
    if (const char* date = env_value("GIT_COMMITTER_DATE")) {
        const auto parsed = parse_git_date(date);
        if (!parsed) {
            return util::fail(util::Error(CommitterError::Date, fmt::format("cannot parse date '{}'", date)));
        }
        rc = git_signature_new(&raw, name->c_str(), email->c_str(), parsed->first, parsed->second);
    } else {
        rc = git_signature_now(&raw, name->c_str(), email->c_str());
    }
    // Whatever the library rejects in the name, e-mail or time is reported as
    // CommitterError::Invalid with the library's message.
    if (rc < 0) {
        return util::fail(last_error(rc).as(CommitterError::Invalid));
    }
    return Signature(raw);
}

}  // namespace git
