#include "server/SpeedChkSocket.h"

#include "server/ProtoPacket.h"

void SpeedChkSocket::write(int svc, const void* body, std::size_t len) {
    // The packet is made once and queued as it is, without another copy.
    write(GatherBuffer(makeSharedBytes(ProtoPacketUtils::makeProtoPacket(static_cast<uint32_t>(svc), body, len))));
}
