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

}  // namespace util
