#include "core/ReceiveLimitPolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Hold = ReceiveLimitPolicy::Hold;

// Readers past the bound wait and get room in the order they asked, as room
// comes back; a reader that is gone is passed over; a later asker does not
// overtake the ones waiting even when its room would fit.
TEST(ReceiveLimitPolicy, ReadersPastTheBoundWaitAndAreServedInTurn) {
    ReceiveLimitPolicy policy(100);
    auto owner = std::make_shared<int>(0);
    std::string order;
    std::vector<Hold> given;
    const auto waker = [&](char name) {
        return [&, name](Hold room) {
            order += name;
            given.push_back(std::move(room));
        };
    };

    Hold a = policy.take(60, owner, waker('a'));
    ASSERT_TRUE(a);
    EXPECT_EQ(policy.held(), 60u);
    EXPECT_FALSE(policy.take(50, owner, waker('b')));
    auto gone = std::make_shared<int>(0);
    EXPECT_FALSE(policy.take(10, gone, waker('x')));
    EXPECT_FALSE(policy.take(30, owner, waker('c')));  // would fit, but b asked first
    EXPECT_EQ(policy.waiting(), 3u);
    gone.reset();

    // 20 back: b fits now; the gone one is passed over; c still does not fit.
    a.shrinkTo(40);
    EXPECT_EQ(order, "b");
    EXPECT_EQ(policy.held(), 90u);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].bytes(), 50u);
    given[0].reset();
    EXPECT_EQ(order, "bc");
    EXPECT_EQ(policy.held(), 70u);
    EXPECT_EQ(policy.waiting(), 0u);

    a.reset();
    given.clear();
    EXPECT_EQ(policy.held(), 0u);
    // Room beyond the bound is given when nothing else is held.
    Hold large = policy.take(150, owner, waker('l'));
    EXPECT_EQ(large.bytes(), 150u);
    EXPECT_FALSE(policy.take(1, owner, waker('s')));
    large.reset();
    EXPECT_EQ(order, "bcs");
}

}  // namespace
