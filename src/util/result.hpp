#pragma once

#include "util/error.hpp"

#include <expected>

namespace util {

// A value or the reason there is none. Every fallible function of the program returns one.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Whether `result` succeeded, without its value: for a caller that only passes the outcome on.
template <class T>
Result<void> outcome_of(const Result<T>& result) {
    if (!result) {
        return fail(result.error());
    }
    return {};
}

}  // namespace util
