#include "git/error.hpp"

#include <git2.h>

#include <fmt/format.h>

namespace git {

util::Error last_error(int code) {
    const git_error* error = git_error_last();
    if (error != nullptr && error->message != nullptr && *error->message != '\0') {
        return util::Error(error->message);
    }
    return util::Error(fmt::format("git error {}", code));
}

util::Error call_failed(std::string what, int code) {
    return util::Error(std::move(what), last_error(code));
}

}  // namespace git
