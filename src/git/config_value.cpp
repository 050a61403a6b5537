/*
 * Thin readers over libgit2's configuration that turn its return codes into this project's
 * results: a snapshot fixed for the run, a string that is simply absent on any failure, and a
 * boolean with a fallback for unset keys. use_quote_path_setting applies core.quotepath to the
 * process-wide path quoting.
 */
#include "git/config_value.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"
#include "util/shown.hpp"

#include <fmt/format.h>

namespace git {

util::Result<Config> config_snapshot(git_repository* repo) {
    git_config* raw = nullptr;
    if (const int rc = git_repository_config_snapshot(&raw, repo); rc < 0) {
        return util::fail(call_failed("failed to read the repository configuration", rc));
    }
    return Config(raw);
}

std::optional<std::string> config_string(git_config* config, const std::string& name) {
    Buf value;
    if (git_config_get_string_buf(value.get(), config, name.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return std::string(value.view());
}

util::Result<bool> config_bool(git_config* config, const char* name, bool fallback) {
    int value = 0;
    const int rc = git_config_get_bool(&value, config, name);
    if (rc == GIT_ENOTFOUND) {
        return fallback;
    }
    if (rc < 0) {
        return util::fail(call_failed(fmt::format("failed to read {}", name), rc));
    }
    return value != 0;
}

void use_quote_path_setting(git_repository* repo) {
    const auto config = config_snapshot(repo);
    if (!config) {
        git_error_clear();
        return;
    }
    // A value that is no boolean falls back to octal, git's default; an unreadable snapshot above
    // leaves the quoting as it was.
    const auto octal = config_bool(config->get(), "core.quotepath", true);
    util::set_path_quoting(octal.value_or(true) ? util::NonAscii::Octal : util::NonAscii::Kept);
}

}  // namespace git
