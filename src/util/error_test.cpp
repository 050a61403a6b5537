/*
 * Tests three things. An error renders its cause chain joined by ": ". A kind matches only the
 * exact enumeration type and value it was built with. fail() from result.hpp puts one layer's
 * message and kind in front of a cause, which keeps its own.
 */
#include "util/error.hpp"

#include "util/result.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

enum class KindA { One, Two };
// Its only enumerator has the same underlying value, 0, as KindA::One, so the tests show that is()
// and kind() tell kinds apart by type as well as by value.
enum class KindB { One };

TEST(Error, RendersCauseChain) {
    struct Case {
        const char* name;
        Error error;
        const char* expected;
    };
    const Case cases[] = {
        {"no cause", Error("failed to read index"), "failed to read index"},
        {"nested", Error("failed to back up", Error("failed to write index")),
         "failed to back up: failed to write index"},
        {"three links", Error("a", Error("b", Error("c"))), "a: b: c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.expected);
    }
}

TEST(Error, KindIsTypedAndValueExact) {
    const Error error(KindA::Two, "two", Error("cause"));
    EXPECT_TRUE(error.is(KindA::Two));
    EXPECT_FALSE(error.is(KindA::One));
    EXPECT_FALSE(error.is(KindB::One));  // same numeric value, other enumeration
    EXPECT_EQ(error.kind<KindA>(), KindA::Two);
    EXPECT_FALSE(error.kind<KindB>().has_value());
    EXPECT_FALSE(Error("plain").kind<KindA>().has_value());
    ASSERT_NE(error.cause(), nullptr);
    // The cause was built without a kind, and is() looks only at the error it is called on, never
    // down the chain.
    EXPECT_FALSE(error.cause()->is(KindA::Two));
}

TEST(Result, FailPutsThisLayersWordsInFrontOfTheCause) {
    const Result<int> failed = fail(Error(KindB::One, "disk full"));
    // A message plus a failed Result gives a new error with the Result's error as its cause. The
    // two Results may have different value types (int here, void there).
    const Result<void> plain = fail("failed to write index", failed);
    const Result<void> kinded = fail(KindA::Two, "failed to write index", failed);
    // A callable receives the cause and builds the whole error itself, kind included. The cause
    // here already has a cause of its own, giving three layers.
    const Result<void> wrapped = fail([](Error cause) { return Error(KindA::One, "failed to back up", cause); }, plain);
    ASSERT_FALSE(plain || kinded || wrapped);
    EXPECT_EQ(plain.error().to_string(), "failed to write index: disk full");
    EXPECT_FALSE(plain.error().kind<KindA>().has_value());
    ASSERT_NE(plain.error().cause(), nullptr);
    EXPECT_TRUE(plain.error().cause()->is(KindB::One));  // the cause keeps its own kind
    EXPECT_EQ(kinded.error().to_string(), "failed to write index: disk full");
    EXPECT_TRUE(kinded.error().is(KindA::Two));
    EXPECT_EQ(wrapped.error().to_string(), "failed to back up: failed to write index: disk full");
    EXPECT_TRUE(wrapped.error().is(KindA::One));
}

}  // namespace
}  // namespace util
