/*
 * Checks that the reported boot time exists, is not in the future and is recent enough.
 */
#include "platform/BootTime.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(BootTime, IsAPlausibleMomentInThePast) {
    const auto boot = platform::bootTime();
    ASSERT_TRUE(boot.has_value());
    const std::time_t now = std::time(nullptr);
    EXPECT_LE(*boot, now);
    EXPECT_GT(*boot, 946684800);  // after 2000-01-01
}
