/*
 * Renders an error together with its chain of causes, and builds errors from errno values, with
 * the system text as a cause tagged with the matching std::errc.
 */
#include "util/error.hpp"

#include <cstring>
#include <system_error>

namespace util {

std::string Error::to_string() const {
    std::string text = m_message;
    for (const Error* cause = m_cause.get(); cause != nullptr; cause = cause->cause()) {
        text += ": ";
        text += cause->message();
    }
    return text;
}

Error errno_error(int error_number) {
    return Error(static_cast<std::errc>(error_number), std::strerror(error_number));
}

Error system_error(std::string what, int error_number) {
    return Error(std::move(what), errno_error(error_number));
}

}  // namespace util
