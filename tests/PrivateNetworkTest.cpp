// Every test process runs in a network stack of its own (TestMain.cpp): what
// a test binds cannot meet an agent or another run on this machine, and what
// it sends cannot leave loopback.
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "PrivateNetwork.h"

TEST(PrivateNetwork, TestsRunOnLoopbackAloneInANetworkOfTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    EXPECT_TRUE(testsupport::inPrivateNetwork());
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::set<std::string> names;
    bool loopbackUp = false;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        names.insert(it->ifa_name);
        if (std::string(it->ifa_name) == "lo") loopbackUp = loopbackUp || (it->ifa_flags & IFF_UP) != 0;
    }
    ::freeifaddrs(list);
    EXPECT_EQ(names, std::set<std::string>{"lo"});
    EXPECT_TRUE(loopbackUp);
}
