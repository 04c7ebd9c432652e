/*
 * Fills the tables of factories from which the managers create their handlers and sub-managers.
 * Building a table creates no handler: an entry is a callable that makes one when it is invoked
 * with an io_context and a weak pointer to the owning manager. The levels nest through these
 * callables, so broad() runs only when a BroadManager is made and p2p() only when a P2PManager is
 * made. No state is kept here between calls.
 */
#include "AgentParts.h"

#include "child/ChildSocketHandler.h"
#include "child/ListenSocket.h"
#include "core/DefaultConfig.h"
#include "core/YamlConfig.h"
#include "p2p/FeatureSocketHandler.h"
#include "p2p/IntegrationSocketHandler.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamStatusChecker.h"
#include "server/AliveChkSocketHandler.h"
#include "server/CenterSocketHandler.h"
#include "server/GatewaySocketHandler.h"
#include "server/SpeedChkSocketHandler.h"
#include "server/UPnPSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "session/SleepObserverHandler.h"
#include "session/WebClientSocketHandler.h"
#include "session/webListenSock/WebListenSock.h"
#include "telemetry/CollectorLog.h"

namespace {

using HandlerMaker = std::function<std::shared_ptr<BaseHandler>(boost::asio::io_context&, std::weak_ptr<BaseManager>)>;

// Serves handlers that can be built from an io_context and a weak manager pointer alone; further
// constructor parameters must have defaults. A class that needs more, such as WebListenSock with
// its key allocator, gets a lambda of its own.
template <typename Handler>
HandlerMaker maker() {
    return [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
        return std::make_shared<Handler>(ioc, std::move(m));
    };
}

}  // namespace

SessionManager::Parts AgentParts::session() {
    SessionManager::Parts p;
    p.loadConfig = [] {
        auto config = std::make_shared<YamlConfig>();
        DefaultConfig::applyYamlConfig(*config);
        return config;
    };
    p.makeWebListenSock = [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m,
                             SessionManager::KeyAllocator keys) -> std::shared_ptr<BaseHandler> {
        return std::make_shared<WebListenSock>(ioc, std::move(m), std::move(keys));
    };
    p.makeSpeedChkSocketHandler = maker<SpeedChkSocketHandler>();
    p.makeSleepObserverHandler = maker<SleepObserverHandler>();
    // broad() runs inside the factory, so each BroadManager gets a newly built table instead of a
    // copy of one made up front.
    p.makeBroadManager = [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) {
        return std::make_shared<BroadManager>(ioc, std::move(m), broad());
    };
    p.startActionLog = [] { CollectorLog::getInstance()->startActionLog(); };
    p.startCrashLogAsyncOnce = [] { CollectorLog::getInstance()->startCrashLogAsyncOnce(); };
    return p;
}

BroadManager::Parts AgentParts::broad() {
    BroadManager::Parts p;
    // The key must match the class beside it: the factories all return BaseHandler, so a
    // mismatched pair would still compile.
    p.handlers[MsgTarget::AliveChkSocketHandler] = maker<AliveChkSocketHandler>();
    p.handlers[MsgTarget::GatewaySocketHandler] = maker<GatewaySocketHandler>();
    p.handlers[MsgTarget::CenterSocketHandler] = maker<CenterSocketHandler>();
    p.handlers[MsgTarget::UPnPSocketHandler] = maker<UPnPSocketHandler>();
    p.handlers[MsgTarget::ListenSocket] = maker<ListenSocket>();
    p.handlers[MsgTarget::WebClientSocketHandler] = maker<WebClientSocketHandler>();
    p.makeP2PManager = [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner,
                          std::shared_ptr<P2PInfo> info) -> std::shared_ptr<BaseManager> {
        return std::make_shared<P2PManager>(ioc, std::move(owner), std::move(info), p2p());
    };
    p.makeQualityState = qualityState;
    return p;
}

P2PManager::Parts AgentParts::p2p() {
    P2PManager::Parts p;
    p.handlers[MsgTarget::FeatureSocketHandler] = maker<FeatureSocketHandler>();
    p.handlers[MsgTarget::ParentSocketHandler] = maker<ParentSocketHandler>();
    p.handlers[MsgTarget::ChildSocketHandler] = maker<ChildSocketHandler>();
    p.handlers[MsgTarget::IntegrationSocketHandler] = maker<IntegrationSocketHandler>();
    p.handlers[MsgTarget::StreamStatusChecker] = maker<StreamStatusChecker>();
    return p;
}

// Needs the broadcast number and quality set in info beforehand, because the queue is constructed
// from their present values; without broadInfo the number is 0. A second call replaces both
// objects, while holders of the old shared pointers keep the old ones.
void AgentParts::qualityState(P2PInfo& info) {
    const int32_t broadNo = info.broadInfo ? info.broadInfo->broadNo.load() : 0;
    info.streamQueue = std::make_shared<StreamQueue>(broadNo, static_cast<uint32_t>(info.quality.load()));
    info.streamHeader = std::make_shared<StreamHeader>();
}
