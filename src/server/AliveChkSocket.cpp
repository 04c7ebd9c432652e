/*
 * Frames a body under the alive-check header rules and queues it as one buffer.
 */
#include "server/AliveChkSocket.h"

void AliveChkSocket::write(int svc, const void* body, std::size_t len) {
    write(GatherBuffer(
        makeSharedBytes(PacketFramer::makePacket(aliveCheckPacketRules(), static_cast<uint32_t>(svc), body, len))));
}
