#pragma once

#include <cstdint>
#include <string>

namespace upnp {

// Outcome of the peer-hit test and the UPnP setup before it. The value is
// what finalizePeerHit is given; its name goes to the logs and to the
// collector, its network type to BroadInfo netType.
enum class PeerHitAndUPnPResult : int32_t {
    SUCCESS = 1,
    UNKNOWN = 0,
    NOT_CONFIGURED = -1,
    LISTENER_FAIL = -2,
    INVALID_ENDPOINT = -3,
    SEND_FAIL = -4,
    RESPONSE_FAIL = -5,
    SERVER_REJECT = -6,
    UPNP_INIT_FAIL = -7,
    UPNP_MAP_FAIL = -8,
    RUNNING = -9,
    EXCEPTION = -10,
    CANCELLED = -11,
    NONE = -12,
    NOT_CONNECTED = -13,
};

// The name text ("SUCCESS", ...); "UNKNOWN" for a value without one.
const char* toString(PeerHitAndUPnPResult result);
// The network type reported to the center: 1 reachable, 2 UPnP failed,
// 4 the test server could not reach us, 3 anything else.
int32_t toNetType(PeerHitAndUPnPResult result);

}  // namespace upnp

// State of the peer-hit test of one session; reset as a whole by the
// handler's stop.
struct UPnPInfo {
    std::string serverIp;
    int32_t serverPort = 0;
    std::string externalIp;
    std::string localIp;
    bool hasNat = false;
    int32_t upnpErrorCode = -1;
    bool upnpSuccess = false;
    // The last test ended with a positive reply; the renewal is armed then.
    bool peerHitSuccess = false;
    int32_t peerHitRetry = 0;
    upnp::PeerHitAndUPnPResult peerHitResult = upnp::PeerHitAndUPnPResult::NONE;
};
