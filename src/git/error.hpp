#pragma once

#include "util/error.hpp"

#include <string>

namespace git {

// The library's last error as an Error value, to be carried as the cause of our own message.
// `code` is the failing call's return value, used when the library left no message.
util::Error last_error(int code = -1);

// `what` failed: "what: <library message>". Low-level wrappers use it to name the failing call.
util::Error call_failed(std::string what, int code = -1);

}  // namespace git
