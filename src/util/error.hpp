#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace util {

// An error value: a message plus an optional cause, itself an Error. Each subsystem tags the
// errors it builds with a value of its own error enumeration (`ConfigError::InvalidGlob`,
// `RunError::Failed`, ...) so callers can recognise an outcome without comparing text.
class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    Error(std::string message, Error cause)
        : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {}

    template <class Kind>
        requires std::is_enum_v<Kind>
    Error(Kind kind, std::string message) : m_message(std::move(message)) {
        set_kind(kind);
    }
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error(Kind kind, std::string message, Error cause)
        : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {
        set_kind(kind);
    }
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error(Kind kind, std::string message, std::optional<Error> cause) : m_message(std::move(message)) {
        set_kind(kind);
        if (cause) {
            m_cause = std::make_shared<const Error>(std::move(*cause));
        }
    }

    // This error tagged with `kind` in place of its own: the message and the cause stay as they
    // are. How a function marks which of its failures a caller is looking at.
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error as(Kind kind) const {
        Error tagged = *this;
        tagged.set_kind(kind);
        return tagged;
    }

    const std::string& message() const { return m_message; }
    const Error* cause() const { return m_cause.get(); }  // nullptr at the end of the chain

    // "message: cause: cause's cause"
    std::string to_string() const;

    // True when this error (not one of its causes) was built with exactly `kind`.
    template <class Kind>
        requires std::is_enum_v<Kind>
    bool is(Kind kind) const {
        return m_kind_type != nullptr && *m_kind_type == typeid(Kind) &&
               m_kind_value == static_cast<long long>(kind);
    }

    // The kind of this error when it was tagged with an enumerator of `Kind`.
    template <class Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> kind() const {
        if (m_kind_type != nullptr && *m_kind_type == typeid(Kind)) {
            return static_cast<Kind>(m_kind_value);
        }
        return std::nullopt;
    }

private:
    template <class Kind>
    void set_kind(Kind kind) {
        m_kind_type = &typeid(Kind);
        m_kind_value = static_cast<long long>(kind);
    }

    std::string m_message;
    std::shared_ptr<const Error> m_cause;  // shared, so copies stay cheap
    const std::type_info* m_kind_type = nullptr;
    long long m_kind_value = 0;
};

// An error for `error_number` (an errno value), its message the system's text (strerror), tagged
// with the matching std::errc so that a caller can tell one reason from another.
Error errno_error(int error_number);

// `what` failed because of `error_number`: "what: <system text>".
Error system_error(std::string what, int error_number);

}  // namespace util
