#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/PacketFramer.h"

// Center protocol (CCP): every packet is a 20-byte little-endian header and
// dataLen body bytes. A value holder only: read and write it with read() and
// write(), never by casting a buffer to it.
struct tCCP_HEADER {
    static constexpr std::size_t kSize = 20;

    uint32_t svc = 0;        // the receiver dispatches on the low 16 bits
    int32_t errorCode = 0;   // non-zero from the center marks an error reply
    uint32_t dataLen = 0;    // body bytes, header not counted
    uint32_t reserved = 0;   // sent as 0; covered by the check word
    uint32_t checkSum = 0;   // svc ^ errorCode ^ dataLen ^ reserved

    uint32_t expectedCheckSum() const { return svc ^ static_cast<uint32_t>(errorCode) ^ dataLen ^ reserved; }

    static tCCP_HEADER read(const uint8_t* bytes);
    void write(uint8_t* bytes) const;
};

inline constexpr std::size_t CCP_HEADER_SIZE = tCCP_HEADER::kSize;
// The largest body a center packet may carry, both ways (10 MiB).
inline constexpr uint32_t CCP_MAX_DATA_LEN = 0xA00000;

// Center service codes.
enum CCP_SVC : uint16_t {
    CCP_SVC_KEEPALIVE = 1,
    CCP_SVC_CONNECT = 2,
    CCP_SVC_GETCONIP = 3,
    CCP_SVC_SETCHINFO = 5,
    CCP_SVC_GETUSERCOUNT = 6,
    CCP_SVC_CLOSECH = 7,
    CCP_SVC_ITEMUSING = 14,
    CCP_SVC_NETSPEED = 20,
    CCP_SVC_QUITCH = 24,
    CCP_SVC_IGNORED_36 = 36,
    CCP_SVC_AUTH = 42,
    CCP_SVC_BROADINFO_AD = 50,
    CCP_SVC_NETCONTROL = 62,
    CCP_SVC_BCONT_STATE = 68,
    CCP_SVC_JOINCH = 70,
    CCP_SVC_GETUSERCOUNT_EX = 74,
    CCP_SVC_GETBJADCON = 77,
    CCP_SVC_SETCHINFO_EX = 79,
    CCP_SVC_GETCHINFO = 80,
    CCP_SVC_GETITEM_SELL = 85,
    CCP_SVC_WAITBJSESS = 97,
    CCP_SVC_SERVERTIME = 98,
    CCP_SVC_AD_IN_BROAD = 101,
    CCP_SVC_GETNODE_EX = 105,
    CCP_SVC_ADDCHILD_EX = 106,
    CCP_SVC_STOPP2P_EX = 107,
    CCP_SVC_BUFFILLED_EX = 108,
};

// Services above this one that no handler takes are the player's own and
// pass through to it.
inline constexpr uint16_t CCP_SVC_LAST_CENTER_OWN = CCP_SVC_AD_IN_BROAD;

template <>
struct PacketRulesFor<tCCP_HEADER> {
    static const PacketRules& get();
};

// The receive buffer of one center link.
using CCPPacket = StreamPacket<tCCP_HEADER>;

namespace CCPPacketUtils {

// Framing rules of the center protocol: the check word covers all four
// header words, bodies above CCP_MAX_DATA_LEN are refused, and a bad header
// empties the receive buffer while the link stays up.
const PacketRules& centerPacketRules();
// The check of one header (the framer's checkHeader).
FrameFault checkPacketValid(const uint8_t* header);

// A whole outgoing packet (header as the agent writes it: errorCode and
// reserved 0). The caller keeps len within CCP_MAX_DATA_LEN.
std::vector<uint8_t> makePacket(uint32_t svc, const void* body, std::size_t len);

// Key/value text: pairs of key 0x11 value 0x12.
inline constexpr char kKeyEnd = '\x11';
inline constexpr char kValueEnd = '\x12';
inline constexpr std::size_t kMaxValueLength = 1023;

// The value of key in the text, or nothing when the key does not occur.
// A key counts only at the start of the text or right behind a 0x12 byte,
// and only when 0x11 follows it. The value ends at NUL, LF, CR or 0x12 (or
// the end of the text) and is cut to kMaxValueLength bytes.
std::optional<std::string> findValue(std::string_view text, std::string_view key);
// Appends key 0x11 value 0x12.
void appendPair(std::string& text, std::string_view key, std::string_view value);
// The text of a body that holds it up to its first NUL (or its end).
std::string_view textUntilNul(const uint8_t* data, std::size_t len);

// Length-prefixed text: u32 n, then n bytes.
std::vector<uint8_t> makeLengthPrefixed(std::string_view text);
// The text of such a body; nothing when the body is shorter than 4 bytes or
// n is negative or larger than what follows it.
std::optional<std::string_view> readLengthPrefixed(const uint8_t* body, std::size_t len);

}  // namespace CCPPacketUtils
