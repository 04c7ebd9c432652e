#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The machine's network interfaces and the two choices the center link makes
// from them: the local IPv4 address and the hardware address that names the
// machine. On macOS the rules name "en0" and "en*"; Linux names its
// interfaces eth0, enp3s0, wlp2s0 ..., so the choices keep the intent (the
// primary physical adapter) with a preference list that gives the macOS
// answer on macOS-style lists.
namespace platform {

using MacAddress = std::array<uint8_t, 6>;

struct NetInterface {
    std::string name;
    std::vector<std::string> ipv4;  // dotted texts, in the system's order
    std::optional<MacAddress> mac;  // the link-level address when it has six bytes
    bool loopback = false;
};

// The interface list of the system (getifaddrs; MAC from AF_PACKET on Linux),
// one entry per interface name in first-seen order. Nothing when the list
// cannot be read.
std::optional<std::vector<NetInterface>> listNetInterfaces();

// Source of the list; tests pass their own.
using InterfaceLister = std::function<std::optional<std::vector<NetInterface>>()>;

// The local IPv4 address: the first address not beginning with "127" on an
// interface named en* or eth*, else on one named wl*, else on the first
// non-loopback interface with a non-zero hardware address (so tunnels such as
// utun0 or tun0 never count). Empty text when there is none.
std::string selectLocalIp(const std::vector<NetInterface>& interfaces);

// The hardware address that names the machine: "en0"'s, else the first
// en*/eth* interface's, else the first wl* interface's, else the first
// non-loopback interface's; only non-zero addresses count. Nothing when no
// interface has one.
std::optional<MacAddress> selectHardwareAddress(const std::vector<NetInterface>& interfaces);

// Twelve upper-case hexadecimal digits, no separators.
std::string macText(const MacAddress& mac);

// What the center link calls. localIpAddress: selectLocalIp over the list,
// empty text when the list cannot be read. authMacText: macText of
// selectHardwareAddress; "000000000000" when the list cannot be read; empty
// text when no interface has a usable address (the caller skips AUTH).
std::string localIpAddress(const InterfaceLister& lister = listNetInterfaces);
std::string authMacText(const InterfaceLister& lister = listNetInterfaces);

}  // namespace platform
