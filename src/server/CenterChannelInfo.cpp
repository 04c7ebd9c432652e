// Channel information sent by the center (SETCHINFO_EX).
#include "core/Logger.h"
#include "server/CenterSocketHandler.h"
#include "session/HlsAgentProtocol.h"

// A null text gives a default ChInfo and never reaches chinfo::parse().
ChInfo CenterSocketHandler::parseChInfo(const char* text) { return text ? chinfo::parse(text) : ChInfo{}; }

// Passes the channel information on to the player with result 0; unlike handleGetChInfo(), it
// stores nothing in broadInfo_.
void CenterSocketHandler::handleSetChInfoEx(const uint8_t* body, size_t size) {
    const chinfo::ChInfoBody channel = chinfo::readBody(body, size);
    sendToPlayer(
        hls::makeOrderedReply(HLS_AGENT_SVC_SET_CH_INFO_EX, 0, chinfo::makeData(channel.info, channel.hashTag)));
}
