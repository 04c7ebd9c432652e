#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakePacketServer.h"

namespace testsupport {

// Wire bytes of the integration streaming protocol as an integration
// streaming server sends them, written by offset apart from the agent's own
// record code. A packet is a 16-byte header (service, reserved, length,
// check = service ^ reserved ^ length) and the body.
std::string issPacket(uint32_t service, const std::string& body, uint32_t reserved = 0);
// A header with every word as given (for bad ones), then the body.
std::string issRawPacket(uint32_t service, uint32_t reserved, uint32_t length, uint32_t check,
                         const std::string& body);

// The stream description of a join result (40006).
struct IssJoinSpec {
    uint32_t videoCodec = 1;
    uint32_t width = 1280;
    uint32_t height = 720;
    float frameRate = 30.0f;
    uint32_t audioCodec = 2;
    uint32_t audioChannels = 2;
    uint32_t audioBits = 16;
    uint32_t audioSampling = 44100;
    uint32_t audioBitRate = 128;
    size_t size = 2647;  // body length; the fields end at 2639
};
std::string issJoinResult(const IssJoinSpec& spec);

// A frame body (40007): the 40-byte frame header, rawSize patterned bytes and
// `trailing` bytes after them.
struct IssFrameSpec {
    int64_t frameNo = 1;
    char type = 'P';
    int64_t time = 1;      // copied to llSeq and the aux word at 28
    int64_t pts = 0;       // units of 100 ns
    int32_t aux = 7;       // copied to the aux words at 49 and 57
    int32_t rawSize = 16;  // the size word, as sent
    size_t dataBytes = static_cast<size_t>(-1);  // bytes actually present; -1: rawSize
    size_t trailing = 0;
};
std::string issFrame(const IssFrameSpec& spec);
// The data bytes issFrame writes for a frame number.
std::string issFrameData(int64_t frameNo, size_t n);

// An integration streaming server on 127.0.0.1 (a free port): records what
// the agent sends, cut by the header's length word, and answers each join
// request (40011) with the join result set, when one is.
class FakeIntegrationServer : public FakePacketServer {
public:
    static constexpr size_t kHeaderSize = 16;
    static constexpr uint32_t kMaxBody = 0xA00000;

    FakeIntegrationServer();

    void answerJoinWith(std::string joinResultBody);
    // The packets of one service the agent sent, in order.
    std::vector<Packet> sent(uint32_t service) const { return packetsWith(0, service); }
    // Sends to the newest connection.
    void push(const std::string& bytes);

private:
    mutable std::mutex joinMutex_;
    std::string joinAnswer_;
};

}  // namespace testsupport
