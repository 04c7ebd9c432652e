/*
 * Frames one service packet and queues it through the buffer overload of write.
 */
#include "server/UPnPSocket.h"

#include "server/ProtoPacket.h"

void UPnPSocket::write(int svc, const void* body, std::size_t len) {
    write(GatherBuffer(makeSharedBytes(ProtoPacketUtils::makeProtoPacket(static_cast<uint32_t>(svc), body, len))));
}
