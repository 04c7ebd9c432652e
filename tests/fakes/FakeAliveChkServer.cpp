/*
 * Answers each request with a verdict packet that echoes the address text at the front of the
 * request body. The script reads answering_ and iResult_ for every request, so a change applies
 * from the next one.
 */
#include "fakes/FakeAliveChkServer.h"

#include <stdexcept>

#include <boost/system/system_error.hpp>

namespace testsupport {

namespace {

FakePacketServer::Layout aliveLayout() { return {FakeAliveChkServer::kHeaderSize, 8, 1u << 16}; }

}  // namespace

FakeAliveChkServer::FakeAliveChkServer(uint16_t port) try : FakePacketServer(aliveLayout(), port) {
    setScript([this](const Packet& p) -> std::string {
        if (!answering_) return {};
        return verdict(iResult_.load(), p.body.substr(0, p.body.find('\0')));
    });
} catch (const boost::system::system_error& e) {
    // A taken port fails with a message that says which and why.
    throw std::runtime_error("the fake alive-check server cannot listen on 127.0.0.1:" + std::to_string(port) + " (" +
                             e.code().message() + "); free that port for the alive-check tests");
}

std::string FakeAliveChkServer::packet(uint32_t svc, int32_t result, const std::string& body) {
    const auto len = static_cast<uint32_t>(body.size());
    const auto r = static_cast<uint32_t>(result);
    // The last header field is the XOR of the other three: svc 1, result 0 and length 28 give 29.
    return le32(svc) + le32(r) + le32(len) + le32(len ^ svc ^ r) + body;
}

std::string FakeAliveChkServer::verdict(int32_t iResult, const std::string& centerAddr, int32_t result,
                                        size_t totalSize) {
    // Cutting to 23 characters keeps at least one zero byte in the 24-byte field.
    std::string body = centerAddr.substr(0, 23);
    body.resize(24, '\0');
    body += le32(static_cast<uint32_t>(iResult));
    if (kHeaderSize + body.size() < totalSize) body.resize(totalSize - kHeaderSize, '\0');
    // A totalSize below the header size gives an empty body; the header is still sent whole.
    if (kHeaderSize + body.size() > totalSize) body.resize(totalSize > kHeaderSize ? totalSize - kHeaderSize : 0);
    return packet(1, result, body);
}

}  // namespace testsupport
