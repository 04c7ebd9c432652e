/*
 * Checks the waiting rule for repeated resource failures: onExhausted() doubles the delay up to a
 * cap and marks the first failure of a burst, and onRecovered() ends the burst and returns how
 * many failures it held. isResourceExhaustion() needs no object and decides which errors count at
 * all.
 */
#include "core/AcceptBackoff.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(AcceptBackoff, DelayGrowsToTheCapAndOnlyTheFirstFailureOfABurstIsLogged) {
    AcceptBackoff backoff;
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto step = backoff.onExhausted();
        EXPECT_EQ(step.delay, expected[i]);
        EXPECT_EQ(step.firstOfBurst, i == 0);
    }
    // Seven failures were counted above, so 7 comes back and the count is cleared for the next
    // call.
    EXPECT_EQ(backoff.onRecovered(), std::size(expected));
    EXPECT_EQ(backoff.onRecovered(), 0u);  // no burst: nothing to report
    // A new burst starts over.
    const auto step = backoff.onExhausted();
    EXPECT_EQ(step.delay, 100ms);
    EXPECT_TRUE(step.firstOfBurst);
}

TEST(AcceptBackoff, InjectedDelays) {
    // From 5 ms the doubling gives 5, 10, then 20, which the 12 ms cap cuts.
    AcceptBackoff backoff({5ms, 12ms});
    EXPECT_EQ(backoff.onExhausted().delay, 5ms);
    EXPECT_EQ(backoff.onExhausted().delay, 10ms);
    EXPECT_EQ(backoff.onExhausted().delay, 12ms);
}

TEST(AcceptBackoff, OnlyExhaustionWaits) {
    using boost::system::error_code;
    using boost::system::system_category;
    struct Case {
        int errnoValue;
        bool exhausted;
    };
    for (const Case c : {Case{EMFILE, true}, Case{ENFILE, true}, Case{ENOBUFS, true}, Case{ENOMEM, true},
                         Case{ECONNABORTED, false}, Case{EPERM, false}, Case{EPROTO, false}}) {
        SCOPED_TRACE(c.errnoValue);
        EXPECT_EQ(AcceptBackoff::isResourceExhaustion(error_code(c.errnoValue, system_category())), c.exhausted);
    }
    EXPECT_FALSE(AcceptBackoff::isResourceExhaustion(boost::asio::error::operation_aborted));
    // A default error_code means success and must not cause a wait.
    EXPECT_FALSE(AcceptBackoff::isResourceExhaustion(error_code()));
}

}  // namespace
