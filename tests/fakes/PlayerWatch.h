#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/WsTestClient.h"

namespace testsupport {

// A player as the web page is, watching one broadcast through the agent:
// over ws (asking for the "agent" subprotocol) or wss it sends the gateway
// login (SVC 40), the init with the center's address (SVC 4) and the start
// request (SVC 5), and keeps what comes back, texts and media apart. A
// read that runs out of time leaves it unusable (see WsTestClient).
class PlayerWatch {
public:
    struct Broadcast {
        int32_t broadNo = 271;
        int quality = 2;  // ORI
        uint16_t gatewayPort = 1;
        uint16_t centerPort = 1;
        int ssBuf = 3;
    };

    // With tls, caCert is the agent's certificate.
    explicit PlayerWatch(bool tls = false, std::filesystem::path caCert = {});

    bool connect(uint16_t port);
    // SVC 40, then SVC 4; start() sends SVC 5.
    bool login(const Broadcast& broadcast);
    // The two halves of login: the gateway login (SVC 40) and the init (SVC 4).
    bool loginGateway(const Broadcast& broadcast);
    bool init(const Broadcast& broadcast);
    bool start();

    // Reads until n media messages have come in all; false when a read
    // fails or the bound passes first.
    bool readMedia(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(15));
    // Reads until a text of this service has come (or one came already).
    nlohmann::json readService(int svc, std::chrono::milliseconds bound = std::chrono::seconds(15));

    WsTestClient& client() { return client_; }

    std::vector<std::vector<uint8_t>> media;
    std::vector<std::chrono::steady_clock::time_point> mediaAt;  // when each was read
    std::vector<std::string> texts;

private:
    // One read; false on an error or when the bound passes.
    bool readOne(std::chrono::milliseconds bound);

    bool tls_;
    WsTestClient client_;
};

}  // namespace testsupport
