/*
 * Feeds hand-made interface lists to the address selection and compares the IPv4 address and the
 * MAC text it picks. The two are chosen separately, so they may come from different adapters of
 * one list. Each list goes in directly and again through a lister function, which can also report
 * that no list could be read. The last test runs on the real interfaces of the machine.
 */
#include "platform/NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::MacAddress;
using platform::NetInterface;

const MacAddress kMacA{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
const MacAddress kMacB{0x3C, 0x22, 0xFB, 0x01, 0x02, 0x03};
const MacAddress kMacW{0xF4, 0x5C, 0x89, 0x10, 0x20, 0x30};
// Six zero bytes count as no usable address, with the same result as a missing one.
const MacAddress kZero{};

NetInterface itf(std::string name, std::vector<std::string> ipv4, std::optional<MacAddress> mac, bool loopback = false) {
    return NetInterface{std::move(name), std::move(ipv4), mac, loopback};
}

TEST(NetworkInterfaces, LocalIpAndHardwareAddressFromInterfaceLists) {
    const NetInterface lo0 = itf("lo0", {"127.0.0.1"}, std::nullopt, true);
    const NetInterface lo = itf("lo", {"127.0.0.1"}, kZero, true);
    const struct Case {
        const char* what;
        std::vector<NetInterface> list;
        std::string ip;
        std::string mac;  // authMacText: empty when no usable address
    } cases[] = {
        {"macOS en0 between loopback and a tunnel",
         {lo0, itf("en0", {"192.168.0.10"}, kMacA), itf("utun0", {"10.0.0.1"}, std::nullopt)},
         "192.168.0.10", "001122AABBCC"},
        {"macOS loopback and tunnel only", {lo0, itf("utun0", {"10.0.0.1"}, std::nullopt)}, "", ""},
        {"macOS en1 holds the address, en0 names the machine",
         {lo0, itf("en1", {"10.0.0.5"}, kMacB), itf("en0", {}, kMacA)}, "10.0.0.5", "001122AABBCC"},
        {"Linux predictable name before a bridge",
         {lo, itf("enp3s0", {"192.168.1.20"}, kMacB), itf("docker0", {"172.17.0.1"}, kMacA)}, "192.168.1.20",
         "3C22FB010203"},
        {"Linux eth0 skips a 127 address",
         {lo, itf("eth0", {"127.0.1.1", "10.1.1.1"}, kMacA)}, "10.1.1.1", "001122AABBCC"},
        {"Linux wireless beats a bridge listed first",
         {lo, itf("docker0", {"172.17.0.1"}, kMacA), itf("wlp2s0", {"192.168.0.33"}, kMacW)}, "192.168.0.33",
         "F45C89102030"},
        {"Linux wired adapter without address still names the machine",
         {lo, itf("wlan0", {"10.0.0.9"}, kMacW), itf("eth0", {}, kMacB)}, "10.0.0.9", "3C22FB010203"},
        {"Linux bond only: first non-loopback adapter with a hardware address",
         {lo, itf("tun0", {"10.8.0.2"}, std::nullopt), itf("bond0", {"203.0.113.5"}, kMacA)}, "203.0.113.5",
         "001122AABBCC"},
        {"loopback only", {lo}, "", ""},
        {"adapter without a hardware address", {lo, itf("eth0", {"10.2.2.2"}, std::nullopt)}, "10.2.2.2", ""},
        {"adapter with an all-zero hardware address", {lo, itf("eth0", {"10.2.2.2"}, kZero)}, "10.2.2.2", ""},
        {"empty list", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::selectLocalIp(c.list), c.ip);
        const auto mac = platform::selectHardwareAddress(c.list);
        // No chosen adapter becomes an empty text here, to match the mac column.
        EXPECT_EQ(mac ? platform::macText(*mac) : std::string(), c.mac);
        const platform::InterfaceLister lister = [&] { return std::optional(c.list); };
        EXPECT_EQ(platform::localIpAddress(lister), c.ip);
        EXPECT_EQ(platform::authMacText(lister), c.mac);
    }
}

// A failed read and an empty lister both give twelve zeros. A list that was read but has no usable
// adapter gives an empty text instead, as the cases above show.
TEST(NetworkInterfaces, UnreadableListGivesNoAddressAndTheZeroMac) {
    const platform::InterfaceLister failing = [] { return std::optional<std::vector<NetInterface>>(); };
    EXPECT_EQ(platform::localIpAddress(failing), "");
    EXPECT_EQ(platform::authMacText(failing), "000000000000");
    EXPECT_EQ(platform::authMacText(platform::InterfaceLister()), "000000000000");
}

TEST(NetworkInterfaces, SystemListReportsLoopback) {
    const auto list = platform::listNetInterfaces();
    ASSERT_TRUE(list.has_value());
    const auto loopback = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.loopback; });
    ASSERT_NE(loopback, list->end());
    // Loopback may carry further addresses, so one from the 127 range is enough.
    EXPECT_TRUE(std::any_of(loopback->ipv4.begin(), loopback->ipv4.end(),
                            [](const std::string& ip) { return ip.rfind("127.", 0) == 0; }));
    for (const auto& i : *list) EXPECT_FALSE(i.name.empty());
    // The real selection never fails on whatever this machine has.
    const std::string mac = platform::authMacText();
    // Six bytes make twelve hex digits; empty is allowed for a machine without a usable adapter.
    EXPECT_TRUE(mac.empty() || mac.size() == 12) << mac;
}

}  // namespace
