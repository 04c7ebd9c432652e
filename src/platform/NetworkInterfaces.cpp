/*
 * Gathers the system's interface records into one entry per name, then picks an IPv4 address or a
 * hardware address from that list by walking one shared set of preference tiers. The selecting
 * functions depend only on the list they are given. The two text functions at the end fetch a list
 * through the lister on each call and turn a failure into a text.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

#include <algorithm>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isWired(const NetInterface& itf) { return startsWith(itf.name, "en") || startsWith(itf.name, "eth"); }
bool isWireless(const NetInterface& itf) { return startsWith(itf.name, "wl"); }

bool hasHardwareAddress(const NetInterface& itf) {
    return itf.mac && std::any_of(itf.mac->begin(), itf.mac->end(), [](uint8_t b) { return b != 0; });
}
bool isPhysical(const NetInterface& itf) { return !itf.loopback && hasHardwareAddress(itf); }

// Preference tiers shared by both choices, most preferred first.
using Tier = bool (*)(const NetInterface&);
constexpr Tier kTiers[] = {isWired, isWireless, isPhysical};

// getifaddrs gives one record per address, so eth0 with a link record and two IPv4 records comes
// by three times and is merged here. The returned reference holds only until the next call, since
// push_back may move the entries.
NetInterface& entryFor(std::vector<NetInterface>& list, const char* name) {
    for (auto& itf : list)
        if (itf.name == name) return itf;
    list.push_back(NetInterface{name, {}, std::nullopt, false});
    return list.back();
}

}  // namespace

std::optional<std::vector<NetInterface>> listNetInterfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;
    std::vector<NetInterface> list;
    for (const ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr) continue;
        NetInterface& itf = entryFor(list, it->ifa_name);
        if (it->ifa_flags & IFF_LOOPBACK) itf.loopback = true;
        // Tested after the flags are read, so an interface without an address still gets its entry
        // and its loopback mark.
        if (it->ifa_addr == nullptr) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in addr{};
            std::memcpy(&addr, it->ifa_addr, sizeof(addr));
            char text[INET_ADDRSTRLEN] = {0};
            if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) != nullptr) itf.ipv4.emplace_back(text);
        }
#ifdef __linux__
        else if (it->ifa_addr->sa_family == AF_PACKET) {
            sockaddr_ll link{};
            std::memcpy(&link, it->ifa_addr, sizeof(link));
            if (link.sll_halen == 6) {
                MacAddress mac{};
                std::memcpy(mac.data(), link.sll_addr, mac.size());
                itf.mac = mac;
            }
        }
#endif
    }
    ::freeifaddrs(head);
    return list;
}

std::string selectLocalIp(const std::vector<NetInterface>& interfaces) {
    // Tiers form the outer loop, so rank beats list order: with wlp2s0 listed before eth0, eth0's
    // address wins. If eth0 has no usable address, the search simply goes on to wlp2s0.
    for (Tier tier : kTiers)
        for (const auto& itf : interfaces) {
            if (!tier(itf)) continue;
            for (const auto& ip : itf.ipv4)
                if (!ip.empty() && !startsWith(ip, "127")) return ip;
        }
    return std::string();
}

std::optional<MacAddress> selectHardwareAddress(const std::vector<NetInterface>& interfaces) {
    for (const auto& itf : interfaces)
        if (itf.name == "en0" && hasHardwareAddress(itf)) return itf.mac;
    // The wired and wireless tiers look at the name alone, hence the extra address check; only
    // isPhysical already includes it.
    for (Tier tier : kTiers)
        for (const auto& itf : interfaces)
            if (tier(itf) && hasHardwareAddress(itf)) return itf.mac;
    return std::nullopt;
}

std::string macText(const MacAddress& mac) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(mac.size() * 2);
    for (uint8_t b : mac) {
        // High half first: 0x4F gives '4', then 'F'.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string localIpAddress(const InterfaceLister& lister) {
    // An empty lister counts as an unreadable list; calling it would throw.
    const auto list = lister ? lister() : std::nullopt;
    return list ? selectLocalIp(*list) : std::string();
}

std::string authMacText(const InterfaceLister& lister) {
    const auto list = lister ? lister() : std::nullopt;
    if (!list) return "000000000000";
    const auto mac = selectHardwareAddress(*list);
    return mac ? macText(*mac) : std::string();
}

}  // namespace platform
