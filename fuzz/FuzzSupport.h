#pragma once

// What the fuzz targets share: a manager that checks what a handler routes,
// the cutting of an input into socket-sized reads, and the agent's state
// objects a link works on.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "FuzzLogging.h"
#include "core/BaseManager.h"
#include "core/DefaultConfig.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "session/SessionInfo.h"
#include "telemetry/CollectorLog.h"

namespace fuzzsupport {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Collector records go to a closed local port: each request fails at once
// instead of resolving a name for every record the fuzzer provokes.
inline void quietCollector() {
    DefaultConfig::values.collectorProductionDomain = "http://127.0.0.1:9";
    DefaultConfig::values.collectorTestDomain = "http://127.0.0.1:9";
}

// Waits (bounded) for the collector's detached request threads: each input
// ends with what it started, or libFuzzer takes their memory for a leak and
// scans for it after every input.
inline void settleCollector() {
    for (int i = 0; i < 2000 && CollectorLog::pendingRequests() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// At exit, before the logger's static goes: no more records, and the
// collector's detached request threads have ended (bounded).
inline void settleAtExit() {
    Logger::logger.store(nullptr);
    settleCollector();
}

// Everything a target needs once per process.
inline void setUpProcess() {
    discardLogs();
    quietCollector();
    std::atexit(settleAtExit);
}

// Stands in for a handler's manager: checks what every routed message must
// be as its receiver will read it.
class CheckingManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message& m) override {
        ++received;
        // Texts for the player must be valid JSON: the player parses them.
        if (auto* text = std::get_if<std::shared_ptr<std::string>>(&m.payload)) {
            check(*text && nlohmann::json::accept(**text));
        }
        // JSON payloads must be dumpable as their receivers dump them.
        if (auto* j = std::get_if<std::shared_ptr<nlohmann::json>>(&m.payload)) {
            if (*j) (*j)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    void start() override {}
    void stop() override {}
    std::size_t received = 0;
};

// A player session's broadcast as a link sees it.
inline std::shared_ptr<BroadInfo> makeBroadInfo(int32_t quality) {
    auto broad = std::make_shared<BroadInfo>();
    broad->broadNo = 271;
    broad->broadNoUuid = 42;
    broad->qualitySwitch.start(quality);
    broad->ssBuf = 3;
    broad->sessionInfo = std::make_shared<SessionInfo>();
    return broad;
}

// One watched quality with its own queue and header, fresh for each input.
inline std::shared_ptr<P2PInfo> makeP2PInfo(int32_t quality) {
    auto info = std::make_shared<P2PInfo>(quality);
    info->broadInfo = makeBroadInfo(quality);
    info->streamQueue = std::make_shared<StreamQueue>(271, static_cast<uint32_t>(quality));
    info->streamHeader = std::make_shared<StreamHeader>();
    return info;
}

// The context and the checking manager a target makes its links with, set up
// once per process.
struct LinkProcess {
    LinkProcess() {
        setUpProcess();
        manager = std::make_shared<CheckingManager>(ioc);
    }
    boost::asio::io_context ioc;
    std::shared_ptr<CheckingManager> manager;
};

// One link of a player session (center, gateway) that lives for the process,
// like the agent's actors.
template <typename Handler>
struct SessionLinkHarness : LinkProcess {
    explicit SessionLinkHarness(int32_t quality) : handler(std::make_shared<Handler>(ioc, manager)) {
        handler->setInfo(makeBroadInfo(quality));
    }
    std::shared_ptr<Handler> handler;
};

// The first byte picks the read size (1..64), so packets also span reads;
// feed gets each read as the socket's loop hands it over.
template <typename Feed>
void feedInReads(const uint8_t* data, std::size_t size, Feed&& feed) {
    if (size == 0) return;
    const std::size_t chunk = 1 + data[0] % 64;
    for (std::size_t pos = 1; pos < size; pos += chunk) {
        const std::size_t n = std::min(chunk, size - pos);
        feed(std::vector<uint8_t>(data + pos, data + pos + n), n);
    }
}

// Runs what the handlers posted or routed, then readies the context for the
// next input.
inline void drain(boost::asio::io_context& ioc) {
    ioc.poll();
    ioc.restart();
    settleCollector();
}

}  // namespace fuzzsupport
