#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>


#include "core/BaseHandler.h"
#include "core/BaseManager.h"
#include "core/StrandTimer.h"
#include "session/SessionInfo.h"

class BroadManager;
class SignalManager;
class YamlConfig;

struct BroadRegistryEntry {
    int32_t realBroadNo = -1;
    std::shared_ptr<BroadManager> broadManager;
};

// Top manager of the agent's own work (target 1101): owns the session-group
// handlers (1102-1104) and one BroadManager per player session, keyed by the
// session key for the session's whole life.
class SessionManager : public BaseManager {
public:
    using HandlerMaker = std::function<std::shared_ptr<BaseHandler>(boost::asio::io_context&, std::weak_ptr<BaseManager>)>;
    using BroadMaker = std::function<std::shared_ptr<BroadManager>(boost::asio::io_context&, std::weak_ptr<BaseManager>)>;
    // Draws a session key (allocateBroadNumber); -1 once this manager is gone.
    using KeyAllocator = std::function<int()>;
    // The listener is given this manager's session keys.
    using ListenerMaker = std::function<std::shared_ptr<BaseHandler>(boost::asio::io_context&,
                                                                     std::weak_ptr<BaseManager>, KeyAllocator)>;

    // What start() builds and calls outside this class: the agent's real
    // parts come from the program (AgentParts), tests put recording
    // stand-ins here.
    struct Parts {
        std::function<std::shared_ptr<YamlConfig>()> loadConfig;  // reads and applies the configuration
        ListenerMaker makeWebListenSock;
        HandlerMaker makeSpeedChkSocketHandler;
        HandlerMaker makeSleepObserverHandler;
        BroadMaker makeBroadManager;
        std::function<void()> startActionLog;
        std::function<void()> startCrashLogAsyncOnce;
    };

    SessionManager(boost::asio::io_context& ioc, Parts parts);
    ~SessionManager() override;

    void onMessage(const Message& msg) override;
    void start() override;
    // Must run on this manager's strand (or before the workers run, or from
    // the destructor); a Stop message (postStop()) brings a call from
    // elsewhere onto it.
    void stop() override;
    void postStop();

    void setSignalManager(std::weak_ptr<SignalManager> signalManager);

    void createBroad(int key);
    void removeBroad(int key);
    void handleUpdateBroadNo(const Message& msg);
    void handlerMessage(const Message& msg);

    void routeToSignal(Message msg);
    void routeToBroad(Message msg);

    void startCleanupTask();
    void checkShutdownCondition();

    static std::mt19937_64& idGenerator();
    // Draws a session key of 1..10000 that no session holds and that no
    // earlier draw still holds for a CreateChild on its way; thread-safe.
    int allocateBroadNumber();

    const std::shared_ptr<SessionInfo>& sessionInfo() const { return sessionInfo_; }

private:
    std::shared_ptr<SessionInfo> sessionInfo_;
    std::shared_ptr<YamlConfig> config_;
    std::weak_ptr<SignalManager> signalManager_;
    std::unordered_map<int32_t, BroadRegistryEntry> registry_;
    std::unordered_map<MsgTarget, std::shared_ptr<BaseHandler>> handlers_;
    std::atomic<bool> firstSessionSeen_{false};
    std::chrono::steady_clock::time_point emptySince_{};
    // From the cleanup task's start to the stop.
    std::unique_ptr<StrandTimer> idleTimer_;
    // A while after a session is removed, when its frames and buffers have
    // been let go, the allocator gives its free pages back.
    std::unique_ptr<StrandTimer> memoryTimer_;
    int64_t idleTimeoutSeconds_ = 60;

    Parts parts_;
    // Keys of registered sessions plus keys drawn but not yet registered:
    // the draw runs on the listener's threads, the registry on this strand.
    std::mutex keyMutex_;
    std::unordered_set<int32_t> keysInUse_;

    void startHandler(MsgTarget target, const HandlerMaker& make, bool takesSessionInfo);
    // Starts the close of every player's connection and waits once for all
    // of them, within one close bound.
    void closeAllPlayers();
    void releaseKey(int32_t key);
};
