#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackServers.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "telemetry/CollectorLog.h"

namespace testsupport {

// A parent link as its P2P manager sets it up: a real ParentSocketHandler
// with a recording manager above it (every message it routes is kept), a
// P2PInfo with a real StreamQueue and StreamHeader, an I/O context on a few
// threads, and a manual clock. Connect it to a FakeParentPeer with
// connectTo().
class ParentLinkRig {
public:
    static constexpr int32_t kBroadNo = 77;
    static constexpr int32_t kMySess = 1234;

    // manualClock false: the link and the queue read the clocks the program
    // reads (the manual clock is still there, unused).
    explicit ParentLinkRig(ParentSocketHandler::Timing timing = ParentSocketHandler::Timing{}, int32_t quality = 2,
                           bool manualClock = true) {
        clock = std::make_shared<ManualClock>();
        if (!timing.nowMs && manualClock) timing.nowMs = [c = clock] { return c->now(); };
        manager = std::make_shared<MessageRecordingManager>(ioc);
        info = std::make_shared<P2PInfo>(quality);
        info->broadInfo = std::make_shared<BroadInfo>();
        info->broadInfo->broadNo = kBroadNo;
        info->broadInfo->mySess = kMySess;
        info->broadInfo->qualitySwitch.start(quality);
        info->broadInfo->ssBuf = 3;
        // Status records are stamped by the same clock the link reads.
        StreamQueue::Options queueOptions;
        if (manualClock) queueOptions.nowMs = [c = clock] { return c->now(); };
        info->streamQueue = std::make_shared<StreamQueue>(kBroadNo, static_cast<uint32_t>(quality), queueOptions);
        info->streamHeader = std::make_shared<StreamHeader>();
        handler = std::make_shared<ParentSocketHandler>(ioc, manager, std::move(timing));
        handler->setInfo(info);
        send(MsgAction::Start);
        drain();
    }

    ~ParentLinkRig() {
        // The handler goes while the threads run, so the closes its
        // destructor queues can still run.
        std::weak_ptr<ParentSocketHandler> gone = handler;
        handler.reset();
        testsupport::waitFor([&] { return gone.expired(); }, std::chrono::seconds(5));
    }

    BroadInfo& broad() { return *info->broadInfo; }

    void send(MsgAction action, MessagePayload payload = {}) {
        handler->post(
            Message(MsgTarget::ParentSocketHandler, action, kBroadNo, info->quality.load(), std::move(payload)));
    }

    static nlohmann::json parentJson(uint16_t port, int sess = 7, int type = 0, const std::string& ip = "127.0.0.1") {
        return {{"parentIp", ip}, {"parentPort", port}, {"parentSess", sess}, {"parentType", type}};
    }
    void connectTo(uint16_t port, int sess = 7, int type = 0, const std::string& ip = "127.0.0.1") {
        send(MsgAction::ConnectParent, std::make_shared<nlohmann::json>(parentJson(port, sess, type, ip)));
    }
    // Named by the center with the broadcast at `curFrameNo`.
    void connectNamed(uint16_t port, int32_t curFrameNo) {
        nlohmann::json order = parentJson(port);
        order["curFrameNo"] = curFrameNo;
        send(MsgAction::ConnectParent, std::make_shared<nlohmann::json>(std::move(order)));
    }

    // Runs fn on the handler's strand and waits for it.
    template <typename Fn>
    void onStrand(Fn fn) {
        std::promise<void> done;
        boost::asio::post(handler->strand(), [&] {
            fn(*handler);
            done.set_value();
        });
        done.get_future().wait_for(std::chrono::seconds(5));
    }
    // Waits until everything queued on the handler's strand so far has run,
    // and every message it routed meanwhile has been recorded.
    void drain() { EXPECT_TRUE(testsupport::drainActors(*handler, *manager)); }

    std::vector<Message> to(MsgTarget target, MsgAction action) const {
        std::vector<Message> out;
        for (auto& m : manager->messages())
            if (m.target == target && m.action == action) out.push_back(m);
        return out;
    }
    bool waitFor(MsgTarget target, MsgAction action, size_t n,
                 std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        return testsupport::waitFor([&] { return to(target, action).size() >= n; }, bound);
    }
    // The NewParent requests so far, as their JSON.
    std::vector<nlohmann::json> newParents() const {
        std::vector<nlohmann::json> out;
        for (auto& m : to(MsgTarget::CenterSocketHandler, MsgAction::NewParent))
            out.push_back(*std::get<std::shared_ptr<nlohmann::json>>(m.payload));
        return out;
    }
    // Texts sent to the player.
    std::vector<std::string> playerTexts() const {
        std::vector<std::string> out;
        for (auto& m : to(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb))
            out.push_back(*std::get<std::shared_ptr<std::string>>(m.payload));
        return out;
    }

private:
    LoopbackServers loopback_;  // first made, last gone
    IoContextThreads threads_{3};

public:
    boost::asio::io_context& ioc = threads_.ioc();
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<MessageRecordingManager> manager;
    std::shared_ptr<P2PInfo> info;
    std::shared_ptr<ParentSocketHandler> handler;
};

// Points the collector at a fake for one scope; waits (bounded) for the
// detached request threads before the fake goes.
class CollectorAt {
public:
    explicit CollectorAt(const std::string& baseUrl) : old_(DefaultConfig::values.collectorProductionDomain) {
        DefaultConfig::values.collectorProductionDomain = baseUrl;
    }
    ~CollectorAt() {
        testsupport::waitFor([] { return CollectorLog::pendingRequests() == 0; }, std::chrono::seconds(15));
        DefaultConfig::values.collectorProductionDomain = old_;
    }
    CollectorAt(const CollectorAt&) = delete;
    CollectorAt& operator=(const CollectorAt&) = delete;

private:
    std::string old_;
};

// The record text of a collector request (its decoded "a" value).
inline std::string collectorRecord(const fakes::HttpRequestRecord& request) {
    return fakes::FakeHttpServer::percentDecode(fakes::FakeHttpServer::parseQuery(request.target).at("a"));
}
// One key-value field as the record text carries it.
inline std::string collectorField(const std::string& key, const std::string& value) {
    return key + "\x06=\x06" + value;
}

// NewParent JSON as the center expects it.
inline nlohmann::json newParentJson(int allocType, int detailReason, const std::string& ip, int port) {
    return {{"allocType", allocType}, {"detailReason", detailReason}, {"parentIp", ip}, {"parentPort", port}};
}

}  // namespace testsupport
