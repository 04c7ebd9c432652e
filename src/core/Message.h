#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/GatherBuffer.h"

namespace boost::asio::ssl {
class context;
}

// Number of the actor a message is addressed to. Managers test group
// membership by the ranges 1101-1104, 1201-1209 and 1301-1307.
enum class MsgTarget : uint16_t {
    None = 0,
    SignalManager = 1001,

    SessionGroupBegin = 1100,
    SessionManager = 1101,
    WebListenSock = 1102,
    SpeedChkSocketHandler = 1103,
    SleepObserverHandler = 1104,
    SessionGroupEnd = 1105,

    BroadGroupBegin = 1200,
    BroadManager = 1201,
    FireWallController = 1202,
    SocketFactory = 1203,
    WebClientSocketHandler = 1204,
    GatewaySocketHandler = 1205,
    AliveChkSocketHandler = 1206,
    CenterSocketHandler = 1207,
    ListenSocket = 1208,
    UPnPSocketHandler = 1209,
    BroadGroupEnd = 1210,

    P2PGroupBegin = 1300,
    P2PManager = 1301,
    ParentSocketHandler = 1302,
    ChildSocketHandler = 1303,
    IntegrationSocketHandler = 1304,
    ReverseParentSocketHandler = 1305,
    FeatureSocketHandler = 1306,
    StreamStatusChecker = 1307,
    P2PGroupEnd = 1308,
};

// What the receiver is asked to do. 19, 32 and 47 have no enumerator.
enum class MsgAction : uint16_t {
    None = 0,
    ShutdownComplete = 1,
    Start = 2,
    Stop = 3,
    WsSocketAccepted = 4,
    WssSocketAccepted = 5,
    RemoveBroad = 6,
    ExistBroadNo = 7,
    ConnectGWServer = 8,
    ConnectCenterServer = 9,
    ConnectSpeedChkServer = 10,
    ConnectUPnPServer = 11,
    ConnectAliveServer = 12,
    SendTextToWeb = 13,
    SendFrameToWeb = 14,
    SendQuitChannel = 15,
    SendGwSvcFlashLogin = 16,
    SendSvcSendLog = 17,
    SendGetChInfoEx = 18,
    HandleBufferLowLevel = 20,
    SendAgentGwSvcModeChange = 21,
    SendAgentGwSvcCertTicketx = 22,
    SendGwSvcRegOpeningBroadNoti = 23,
    SendAgentSvcSvrUtc = 24,
    ChangeQuality = 25,
    CheckQuality = 26,
    HandleAdaptive = 27,
    ReqNewParent = 28,
    HandleSendCenter = 29,
    ChangeParent = 30,
    HandleEmergencyMode = 31,
    CheckStreamStatus = 33,
    ConnectIntegration = 34,
    CheckEmergencyMode = 35,
    ReqCacheStop = 36,
    NewParent = 37,
    CreateChild = 38,
    RemoveP2P = 39,
    RemoveAllP2P = 40,
    updateBroadNo = 41,
    UpdateUploadSpeed = 42,
    ConnectParent = 43,
    StartPeerHit = 44,
    StartSpeedCheck = 45,
    WritePacket = 46,
    ReConnectServer = 48,
    DelayedReConnectServer = 49,
    ReqFrameCheck = 50,
};

// Texts used in log lines; "Unknown" for every value without one.
const char* toString(MsgTarget target);
const char* toString(MsgAction action);

// Group tests by value range (markers fall in none).
inline bool isSessionGroup(MsgTarget t) {
    const auto v = static_cast<uint16_t>(t);
    return v >= 1101 && v <= 1104;
}
inline bool isBroadGroup(MsgTarget t) {
    const auto v = static_cast<uint16_t>(t);
    return v >= 1201 && v <= 1209;
}
inline bool isP2PGroup(MsgTarget t) {
    const auto v = static_cast<uint16_t>(t);
    return v >= 1301 && v <= 1307;
}

// A WssSocketAccepted hand-over: the accepted socket and the listener's TLS
// server context (not owned; the listener lives until the process ends).
struct SSLSocketPayload {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    boost::asio::ssl::context* sslContext = nullptr;
};

// A child peer's connection with its first packet, as received: the 16
// header bytes as on the wire (the child relay reads them) and the body.
struct ChildSessionPayload {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    std::array<uint8_t, 16> header{};
    std::vector<uint8_t> body;
};

// A packet for the center; svc 0 means invalid and it is not sent.
struct writePacketPayload {
    int32_t svc = 0;
    std::vector<uint8_t> data;
};

// One media frame for the player: data is the finished binary message, its
// prefix private and its frame bytes shared with the stream queue, so copies
// of the message on the way to the player never copy the frame.
struct FramePayload {
    int64_t frameNo = 0;
    uint8_t frameType = 0;
    std::array<uint8_t, 16> extInfo{};
    GatherBuffer data;
};

struct ReqNewParentPayload {
    int32_t allocType = 0;
    int32_t detailReason = 0;
};

// The alternative's index is part of the contract (see the action table).
using MessagePayload = std::variant<std::monostate,                                 // 0
                                    std::shared_ptr<nlohmann::json>,                // 1
                                    std::shared_ptr<std::string>,                   // 2
                                    std::shared_ptr<boost::asio::ip::tcp::socket>,  // 3
                                    SSLSocketPayload,                               // 4
                                    bool,                                           // 5
                                    int,                                            // 6
                                    std::shared_ptr<ChildSessionPayload>,           // 7
                                    std::shared_ptr<writePacketPayload>,            // 8
                                    FramePayload,                                   // 9
                                    ReqNewParentPayload>;                           // 10

// The unit of communication between actors. Large data travels by shared
// pointer (a frame's bytes included), so hops move the message, and managers
// that hand a message on from a const reference take a copy that only bumps
// reference counts.
struct Message {
    MsgTarget target = MsgTarget::None;
    MsgAction action = MsgAction::None;
    int32_t broadNo = -1;
    int32_t quality = -1;
    MessagePayload payload;

    Message() = default;
    Message(MsgTarget t, MsgAction a, int32_t bn = -1, int32_t q = -1)
        : target(t), action(a), broadNo(bn), quality(q) {}
    Message(MsgTarget t, MsgAction a, int32_t bn, int32_t q, MessagePayload p)
        : target(t), action(a), broadNo(bn), quality(q), payload(std::move(p)) {}
    // The payload made in place from one of its alternatives, without a
    // temporary variant to move from.
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, MessagePayload>>>
    Message(MsgTarget t, MsgAction a, int32_t bn, int32_t q, T&& value)
        : target(t), action(a), broadNo(bn), quality(q), payload(std::forward<T>(value)) {}

    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;
};
