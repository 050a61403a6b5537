#include "git/error.hpp"

#include <git2.h>

#include <fmt/format.h>

#include <string>

namespace git {

util::Error last_error(int code) {
    const git_error* error = git_error_last();
    if (error != nullptr && error->message != nullptr && *error->message != '\0') {
        std::string message = error->message;
        // The library ends some messages in ": " when the system gave no reason (a lock file
        // that already exists, for one); an error must not end in an empty cause.
        while (message.ends_with(": ") || message.ends_with(":")) {
            message.erase(message.find_last_of(':'));
        }
        if (code == GIT_ELOCKED) {
            return util::Error(std::move(message), util::Error("the lock file already exists"));
        }
        return util::Error(std::move(message));
    }
    return util::Error(fmt::format("git error {}", code));
}

util::Error call_failed(std::string what, int code) {
    return util::Error(std::move(what), last_error(code));
}

}  // namespace git
