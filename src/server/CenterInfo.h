#pragma once

#include <cstdint>
#include <string>

// The center link's record of the player's login data (the DATA of the
// player's init message) and of what the join sequence learnt. Reset to its
// defaults when the link stops.
struct CenterInfo {
    std::string appData;    // "APPDATA"
    std::string bjId;       // "BJID"
    int32_t broadNo = 0;    // "BNO"
    std::string centerIp;   // "CIP", or a reallocation's "centerIp"
    int32_t centerPort = 0; // "CPORT", or a reallocation's "centerPort"
    std::string guid;       // "GUID"
    std::string joinLog;    // "JOINLOG"
    int32_t parentBroadNo = 0;  // "PARENTBNO"
    std::string password;   // "PASSWORD" (optional)
    int32_t quality = 0;    // "QUALITY"
    bool scrapBj = false;   // "SCRAPBJ"
    int32_t setBps = 0;     // "SETBPS"
    int32_t sip = 0;        // "SIP"
    int32_t sport = 0;      // "SPORT"
    int32_t sprotocol = 0;  // "SPROTOCOL"
    int32_t ssBuf = 0;      // "SSBUF"
    std::string ticket;     // "TICKET"
    int32_t ticketLen = 0;  // "TICKETLEN"
    // joinLog, then the pair "ticket" = ticket (up to its first NUL).
    std::string joinText;

    int64_t oneWayDelayMs = 0;
    std::string externalIp;
    std::string localIp;
    int64_t joinRequestTimeMs = 0;
    int64_t joinReplyTimeMs = 0;
    uint16_t netControlFlags = 0;
    int64_t serverTimeMs = 0;
    int64_t serverTimeLocalMs = 0;
};
