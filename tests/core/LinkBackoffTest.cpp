/*
 * Drives one LinkBackoff through runs of failures and checks the wait it returns for each. The
 * settings are the first wait, the cap, the jitter share and whether the first retry goes at once.
 * The object keeps the failure count between calls, so the order of onFailure and onSuccess calls
 * is what is tested.
 */
#include "core/LinkBackoff.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(LinkBackoff, WaitsGrowToTheCapWithJitterBelowAndASuccessStartsOver) {
    LinkBackoff backoff({500ms, 10000ms, 0.2, true});
    // The first retry goes at once, then 0.5 s doubling to 10 s, each cut by
    // at most a fifth.
    const std::chrono::milliseconds nominal[] = {0ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms};
    for (size_t i = 0; i < std::size(nominal); ++i) {
        SCOPED_TRACE(i);
        const auto step = backoff.onFailure();
        // For i = 2 the nominal wait is 1000 ms, so 800 to 1000 ms passes. For i = 0 both bounds
        // are 0, which makes the immediate retry exact.
        EXPECT_LE(step.delay, nominal[i]);
        EXPECT_GE(step.delay, nominal[i] * 8 / 10);
        EXPECT_EQ(step.firstOfEpisode, i == 0);
        EXPECT_EQ(step.failures, i + 1);
    }
    // A success returns how many failures it ended and clears them, so a second one returns 0.
    EXPECT_EQ(backoff.onSuccess(), std::size(nominal));
    EXPECT_EQ(backoff.onSuccess(), 0u);
    const auto again = backoff.onFailure();
    EXPECT_EQ(again.delay, 0ms);
    EXPECT_TRUE(again.firstOfEpisode);
}

TEST(LinkBackoff, WithoutJitterAndWithoutAnImmediateFirstRetry) {
    LinkBackoff backoff({3000ms, 20000ms, 0.0, false});
    EXPECT_EQ(backoff.onFailure().delay, 3000ms);
    EXPECT_EQ(backoff.onFailure().delay, 6000ms);
    EXPECT_EQ(backoff.onFailure().delay, 12000ms);
    // Doubling 12 s would give 24 s, so the cap decides here.
    EXPECT_EQ(backoff.onFailure().delay, 20000ms);
    // Equal first and cap: a fixed pace.
    LinkBackoff fixed({3000ms, 3000ms, 0.0, false});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fixed.onFailure().delay, 3000ms);
}

TEST(LinkBackoff, AnAcceptLoopOutOfDescriptorsWaitsFromTheFirstFailureAndLogsItOnly) {
    LinkBackoff backoff(kAcceptRetryDelays);
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto step = backoff.onFailure();
        EXPECT_EQ(step.delay, expected[i]);
        EXPECT_EQ(step.firstOfEpisode, i == 0);
    }
    EXPECT_EQ(backoff.onSuccess(), std::size(expected));
    const auto again = backoff.onFailure();
    EXPECT_EQ(again.delay, 100ms);
    EXPECT_TRUE(again.firstOfEpisode);
}

}  // namespace
