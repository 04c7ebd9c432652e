/*
 * Turns a peer-hit result into the two forms it is reported in, a name and a network type number.
 */
#include "server/UPnPInfo.h"

#include <array>

namespace upnp {

const char* toString(PeerHitAndUPnPResult result) {
    // There is no default branch, so a compiler can warn when a new enumerator has no case.
    switch (result) {
        case PeerHitAndUPnPResult::SUCCESS: return "SUCCESS";
        case PeerHitAndUPnPResult::UNKNOWN: return "UNKNOWN";
        case PeerHitAndUPnPResult::NOT_CONFIGURED: return "NOT_CONFIGURED";
        case PeerHitAndUPnPResult::LISTENER_FAIL: return "LISTENER_FAIL";
        case PeerHitAndUPnPResult::INVALID_ENDPOINT: return "INVALID_ENDPOINT";
        case PeerHitAndUPnPResult::SEND_FAIL: return "SEND_FAIL";
        case PeerHitAndUPnPResult::RESPONSE_FAIL: return "RESPONSE_FAIL";
        case PeerHitAndUPnPResult::SERVER_REJECT: return "SERVER_REJECT";
        case PeerHitAndUPnPResult::UPNP_INIT_FAIL: return "UPNP_INIT_FAIL";
        case PeerHitAndUPnPResult::UPNP_MAP_FAIL: return "UPNP_MAP_FAIL";
        case PeerHitAndUPnPResult::RUNNING: return "RUNNING";
        case PeerHitAndUPnPResult::EXCEPTION: return "EXCEPTION";
        case PeerHitAndUPnPResult::CANCELLED: return "CANCELLED";
        case PeerHitAndUPnPResult::NONE: return "NONE";
        case PeerHitAndUPnPResult::NOT_CONNECTED: return "NOT_CONNECTED";
    }
    // Reached only by a number cast to the enum that matches no enumerator, such as 5.
    return "UNKNOWN";
}

int32_t toNetType(PeerHitAndUPnPResult result) {
    // Indexed from RUNNING (-9) up to SUCCESS (1).
    static constexpr std::array<int32_t, 11> kNetTypes = {1, 2, 2, 4, 4, 4, 3, 3, 3, 3, 1};
    const int32_t value = static_cast<int32_t>(result);
    // EXCEPTION and the values below it lie outside the table and count as type 3.
    if (value < -9 || value > 1) return 3;
    // UPNP_MAP_FAIL, -8, reads index 1 and gives 2; SUCCESS reads index 10 and gives 1.
    return kNetTypes[static_cast<size_t>(value + 9)];
}

}  // namespace upnp
