#pragma once

#include "util/error.hpp"

#include <cassert>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace util {

// A value or the reason there is none. Every fallible function of the program returns one.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Passes the failure of `failed` on with this layer's words in front, "message: <its error>":
//
//     auto index = load_index(repo);
//     if (!index) {
//         return util::fail("failed to read the index", index);
//     }
//
// `failed` must hold an error. The overloads tag the new error with `kind`, or let a subsystem's
// own function (`status_error`, taking the cause) put its words in front.
template <class T>
std::unexpected<Error> fail(std::string message, const Result<T>& failed) {
    assert(!failed.has_value());
    return fail(Error(std::move(message), failed.error()));
}

template <class Kind, class T>
    requires std::is_enum_v<Kind>
std::unexpected<Error> fail(Kind kind, std::string message, const Result<T>& failed) {
    assert(!failed.has_value());
    return fail(Error(kind, std::move(message), failed.error()));
}

template <class Wrap, class T>
    requires std::is_invocable_r_v<Error, Wrap, Error>
std::unexpected<Error> fail(Wrap&& wrap, const Result<T>& failed) {
    assert(!failed.has_value());
    return fail(std::forward<Wrap>(wrap)(failed.error()));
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
