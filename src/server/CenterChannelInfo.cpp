// Channel information sent by the center (SETCHINFO_EX).
#include "core/Logger.h"
#include "server/CenterSocketHandler.h"
#include "session/HlsAgentProtocol.h"

ChInfo CenterSocketHandler::parseChInfo(const char* text) { return text ? chinfo::parse(text) : ChInfo{}; }

void CenterSocketHandler::handleSetChInfoEx(const uint8_t* body, size_t size) {
    if (size < 4) {
        LOG_BN_ERROR(broadNo(), "패킷 크기 부족: {} < {}", size, 4);
        return;
    }
    const chinfo::ChInfoBody channel = chinfo::readBody(body, size);
    sendToPlayer(
        hls::makeOrderedReply(HLS_AGENT_SVC_SET_CH_INFO_EX, 0, chinfo::makeData(channel.info, channel.hashTag)));
}
