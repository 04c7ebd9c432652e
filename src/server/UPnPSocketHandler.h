#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseHandler.h"
#include "core/StrandTimer.h"
#include "server/ProtoPacket.h"
#include "server/UPnPInfo.h"

class BaseSocket;
class BroadInfo;
class MiniUPnPWrapper;

// The peer-hit test of a player session (target 1209): finds out whether
// peers can reach the session's peer port from outside and records the
// answer as BroadInfo netType. Behind NAT it first maps the port on the
// local UPnP gateway (on a background thread), renews the mapping before its
// lease runs out and removes it when it stops.
class UPnPSocketHandler : public BaseHandler {
public:
    static constexpr uint32_t UPNP_SVC_HIT_CHECK = 1000;
    static constexpr int32_t PEER_HIT_MAX_RETRY = 2;
    static constexpr int64_t UPNP_RENEW_INTERVAL_SEC = 82080;
    static constexpr int64_t kUpnpLeaseSec = 86400;

    struct Options {
        // Makes the UPnP client; empty: the real wrapper. Tests stand in a
        // scripted one, or the real one with a short discovery.
        std::function<std::shared_ptr<MiniUPnPWrapper>()> makeUpnp;
        // Time between mapping renewals.
        std::chrono::milliseconds renewInterval{std::chrono::seconds(UPNP_RENEW_INTERVAL_SEC)};
        // How long a hit request waits for the server's answer.
        std::chrono::milliseconds replyTimeout{std::chrono::seconds(10)};
        // A test ordered before the peer listener has bound its port waits
        // this long for it, looking every peerPortPoll; after that it ends as
        // a listener failure and is run again once the port is there, looked
        // for every peerPortRecheck.
        std::chrono::milliseconds peerPortWait{std::chrono::seconds(10)};
        std::chrono::milliseconds peerPortPoll{std::chrono::milliseconds(20)};
        std::chrono::milliseconds peerPortRecheck{std::chrono::seconds(1)};
    };

    UPnPSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    UPnPSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options);
    ~UPnPSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void connectServer(const MessagePayload& payload) override;
    void setupConnection(const nlohmann::json& info) override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

    void handleStartPeerHit(const MessagePayload& payload);
    void startPeerHit();
    void startLocalSetup();
    void sendPeerHit();
    void handleUPnPService(uint16_t svc, const uint8_t* body, size_t len);
    void handleHitCheck(const uint8_t* body, size_t len);
    void finalizePeerHit(upnp::PeerHitAndUPnPResult result);
    void startUpnpRenewScheduler(int port);

private:
    // What the local setup found, carried back to the strand.
    struct LocalSetupOutcome {
        upnp::PeerHitAndUPnPResult result = upnp::PeerHitAndUPnPResult::UPNP_INIT_FAIL;
        int32_t upnpErrorCode = -1;
        bool mapped = false;
    };

    // Runs on the setup thread: touches only what it is given.
    static LocalSetupOutcome mappingUPnPPort(MiniUPnPWrapper& upnp, int32_t port, int32_t upnpErrorCode,
                                             int32_t broadNo);
    void handleLocalSetupResult(const LocalSetupOutcome& outcome);
    // Runs job on a detached thread once every job started before it has
    // ended, so that a removal and a later setup reach the router in the
    // order asked. The job must own what it uses. False when no thread could
    // be started.
    bool startUpnpJob(std::function<void()> job);
    void renewUpnpMapping(int port);
    // The peer port is not bound yet: look for it until the wait is over.
    void awaitPeerPort();
    void checkPeerPort();
    // The port came after the test ended as a listener failure: a new
    // connection to the test server, and the test again once it is made.
    void retestWithPort();
    void stopPortWatch();
    void cancelRenewal();
    void makeSocket();
    void closeSocket();
    std::shared_ptr<MiniUPnPWrapper> makeUpnp() const;
    // The message's JSON document, or null after logging missingText (no
    // document) or the null-document error.
    int32_t broadNo() const;
    int32_t childTcpPort() const;

    const Options options_;
    std::shared_ptr<MiniUPnPWrapper> upnp_;
    std::shared_ptr<BaseSocket> socket_;
    // The test connection's descriptor is open: set when a socket is made
    // and opened, cleared when this handler closes it. Kept here rather than
    // asked of the socket, whose own strand closes it later.
    bool socketOpen_ = false;
    ProtoPacket packet_;
    // The hit request's wait for its answer.
    StrandTimer replyTimer_{strand_};
    UPnPInfo upnpInfo_;
    std::shared_ptr<BroadInfo> info_;
    StrandTimer renewTimer_{strand_};
    // The wait for the peer port, and its end.
    StrandTimer portTimer_{strand_};
    std::chrono::steady_clock::time_point portDeadline_;
    // A listener failure was reported: test again once the port is bound.
    bool retestWhenBound_ = false;
    // The connection being made is that test's: start it once connected.
    bool retestOnConnect_ = false;
    // End of the last UPnP job started.
    std::shared_future<void> upnpJobs_;
};
