#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fakes/FakeCenterServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackServers.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "server/CenterSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"

namespace testsupport {

// A center link as its session runs it: a real CenterSocketHandler on a
// running I/O context, a recording manager in place of the BroadManager
// (every message the link sends ends up there) and the session's BroadInfo.
// Drive it with messages, as the player link and the other actors do.
class CenterLinkHarness {
public:
    explicit CenterLinkHarness(CenterLinkTiming timing = {}, int threads = 2);
    ~CenterLinkHarness();
    CenterLinkHarness(const CenterLinkHarness&) = delete;
    CenterLinkHarness& operator=(const CenterLinkHarness&) = delete;

    // A player init DATA (player SVC 4) that the link accepts, aimed at
    // 127.0.0.1:port.
    static nlohmann::json initData(uint16_t port);

    // Posts a message for the link (target 1207, key = broadNo).
    void post(MsgAction action, MessagePayload payload = {}, int32_t quality = -1);
    void postJson(MsgAction action, nlohmann::json doc, int32_t quality = -1);
    // Waits until every job queued on the link's strand so far has run, and
    // the messages it sent have reached the manager.
    void drain();
    // Start, then ConnectCenterServer with initData(center.port()); waits
    // for the CONNECT packet. False when it did not come.
    bool connectTo(FakeCenterServer& center, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Hands bytes to the link as its socket does: one read's chunk on the
    // link's strand.
    void feed(const std::string& bytes);

    // Messages the link sent, all or to one target, in order.
    std::vector<Message> sent() const;
    std::vector<Message> sentTo(MsgTarget target) const;
    // The texts sent to the player (SendTextToWeb), in order.
    std::vector<std::string> playerTexts() const;
    bool waitForSentTo(MsgTarget target, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

private:
    LoopbackServers loopback_;  // first made, last gone
    IoContextThreads io_{0};    // started once the handler is set up

public:
    boost::asio::io_context& ioc = io_.ioc();
    // The link's timers (its socket's included) run on it in the tests that
    // install it.
    ManualClock clock;
    std::shared_ptr<MessageRecordingManager> manager;
    std::shared_ptr<BroadInfo> info;
    std::shared_ptr<CenterSocketHandler> handler;
};

}  // namespace testsupport
