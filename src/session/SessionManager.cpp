/*
 * Owns the process's player sessions, one registry entry per session key, and the process-wide
 * handlers made in start. Messages enter through onMessage and are passed up to the signal
 * manager, handled here, given to a handler, or posted to the session their broadNo names. The
 * registry is used without a lock, while the key set has a mutex because the web listener draws
 * keys through its own callback. When the last session is gone, an idle countdown ends in
 * ShutdownComplete; stop closes the players, frees the sessions and then posts the same message.
 */
#include "session/SessionManager.h"

#include <condition_variable>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/BufferPool.h"
#include "core/DefaultConfig.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/SignalManager.h"
#include "core/YamlConfig.h"
#include "platform/LargeBlocks.h"
#include "session/BroadManager.h"
#include "session/WebClientSocketHandler.h"
#include "socket/WebSocket.h"

namespace {

// Counts the closes still under way; the stop waits for none left.
class CloseCountdown {
public:
    explicit CloseCountdown(std::size_t count) : left_(count) {}
    void done() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The check for zero keeps the unsigned count from wrapping if done is called once too
        // often.
        if (left_ > 0 && --left_ == 0) cv_.notify_all();
    }
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so closes that finished earlier are not missed;
        // false means the deadline passed with some still open.
        return cv_.wait_until(lock, deadline, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t left_;
};

// From the close bound to giving up the wait: completions need a free
// worker to run on.
constexpr std::chrono::milliseconds kCloseWaitMargin{500};
// Time for a removed session's last holders (sockets, children, queued
// jobs) to let its frames go.
constexpr std::chrono::seconds kReturnMemoryDelay{3};

}  // namespace

SessionManager::SessionManager(boost::asio::io_context& ioc, Parts parts)
    : BaseManager(ioc), sessionInfo_(std::make_shared<SessionInfo>()), parts_(std::move(parts)) {
    LOG_INFO("생성자 호출");
}

// stop may already have run for a Stop message; the second pass finds the registry empty and skips
// the wait for closes.
SessionManager::~SessionManager() { stop(); }

void SessionManager::setSignalManager(std::weak_ptr<SignalManager> signalManager) {
    signalManager_ = std::move(signalManager);
}

void SessionManager::onMessage(const Message& msg) {
    const auto value = static_cast<uint16_t>(msg.target);
    // Targets numbered below SessionManager lie above it in the hierarchy; SignalManager is the
    // one forwarded, the others are logged and dropped.
    if (value < static_cast<uint16_t>(MsgTarget::SessionManager)) {
        if (msg.target == MsgTarget::SignalManager) {
            routeToSignal(Message(msg));
        } else {
            LOG_WARN("알 수 없는 MsgTarget={}", toString(msg.target));
        }
        return;
    }
    if (msg.target == MsgTarget::SessionManager) {
        switch (msg.action) {
            case MsgAction::RemoveBroad: removeBroad(msg.broadNo); break;
            case MsgAction::CreateChild: createBroad(msg.broadNo); break;
            case MsgAction::updateBroadNo: handleUpdateBroadNo(msg); break;
            case MsgAction::Stop: stop(); break;
            case MsgAction::UpdateUploadSpeed:
                for (const auto& [key, entry] : registry_) {
                    if (!entry.broadManager) continue;
                    // The message carries just the session key; the speed itself sits in the
                    // SessionInfo that createBroad hands to each session.
                    routeToBroad(Message(MsgTarget::CenterSocketHandler, MsgAction::UpdateUploadSpeed, key, -1));
                }
                break;
            default: break;
        }
        return;
    }
    if (isSessionGroup(msg.target)) {
        handlerMessage(msg);
        return;
    }
    if (isBroadGroup(msg.target) || isP2PGroup(msg.target)) {
        routeToBroad(Message(msg));
        return;
    }
    LOG_WARN("알 수 없는 MsgTarget={}", toString(msg.target));
}

void SessionManager::handlerMessage(const Message& msg) {
    auto it = handlers_.find(msg.target);
    // startHandler stores a null entry for a part without a maker, so an entry that is found may
    // still be empty.
    if (it == handlers_.end() || !it->second) {
        LOG_WARN("그룹에서 처리되지 않은 target={}, action={}", toString(msg.target), toString(msg.action));
        return;
    }
    it->second->post(Message(msg));
}

void SessionManager::routeToSignal(Message msg) {
    if (auto signal = signalManager_.lock()) signal->post(std::move(msg));
}

void SessionManager::routeToBroad(Message msg) {
    auto it = registry_.find(msg.broadNo);
    // A message for a session already removed ends here without a log line.
    if (it == registry_.end() || !it->second.broadManager) return;
    it->second.broadManager->post(std::move(msg));
}

void SessionManager::createBroad(int key) {
    LOG_INFO("createBroad 실행 {}", key);
    if (key < 0) {
        LOG_INFO("유효하지않은 방송번호입니다. : {}", key);
        return;
    }
    if (registry_.count(key) != 0) {
        LOG_ERROR("이미 존재하는 방송번호입니다. : {}", key);
        return;
    }
    // exchange returns the old value, so this is logged once. Until the flag is set,
    // checkShutdownCondition does nothing, and a process that never had a session is not ended by
    // the idle countdown.
    if (!firstSessionSeen_.exchange(true)) LOG_INFO("첫 번째 세션이 연결됨, 종료 타이머 활성화");

    emptySince_ = StrandTimer::now();
    // A session is opening, so the countdown stops; a check that runs anyway finds the registry
    // filled and returns.
    if (idleTimer_) idleTimer_->cancel();

    auto self = std::static_pointer_cast<BaseManager>(shared_from_this());
    auto broad = parts_.makeBroadManager(ioContext_, self);
    broad->broadInfo()->broadNoUuid = key;
    broad->broadInfo()->sessionInfo = sessionInfo_;
    // -1 means no broadcast number yet. It can't match in handleUpdateBroadNo, which accepts only
    // numbers above 0.
    registry_[key] = BroadRegistryEntry{-1, broad};
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keysInUse_.insert(key);
    }
    // Must follow the registry insert, since routeToBroad finds the session by its key there.
    routeToBroad(Message(MsgTarget::BroadManager, MsgAction::Start, key, -1));
}

void SessionManager::removeBroad(int key) {
    auto it = registry_.find(key);
    if (it != registry_.end()) {
        // Move the manager out first: its teardown may post back to us.
        auto broad = std::move(it->second.broadManager);
        registry_.erase(it);
        // From here the listener may draw this number again; createBroad would refuse it if the
        // old entry were still registered.
        releaseKey(key);
        broad.reset();
        // The last session gone: the pool's idle buffers go back too.
        if (memoryTimer_)
            memoryTimer_->arm(kReturnMemoryDelay, [idle = registry_.empty()] {
                // idle was fixed when the timer was armed, so a session opened during the three
                // seconds doesn't change it.
                if (idle) BufferPool::process().releaseIdle();
                platform::returnFreedMemory();
            });
    }
    // Also reached for an unknown key; with no sessions left, the idle period then starts again
    // from now.
    if (registry_.empty() && firstSessionSeen_.load()) {
        emptySince_ = StrandTimer::now();
        LOG_INFO("모든 세션이 제거됨, {}초 대기 후 프로그램 종료", idleTimeoutSeconds_);
        checkShutdownCondition();
    }
}

void SessionManager::handleUpdateBroadNo(const Message& msg) {
    const JsonPayload doc(msg.payload, "updateBroadNo payload 없음", JsonNull::Allowed);
    if (!doc) {
        LOG_ERROR("{}", doc.fault());
        return;
    }
    // Integers only (the gateway link writes them), within 32 bits.
    std::optional<int32_t> broadNoField;
    std::optional<int32_t> keyField;
    try {
        // Either failure, an exception or an empty result, leaves the registry unchanged.
        broadNoField = jsonfields::findInt32(*doc, "broadNo");
        keyField = jsonfields::findInt32(*doc, "broadNoToUuid");
    } catch (const JsonFieldError& e) {
        LOG_ERROR("필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다. {}", e.what());
        return;
    }
    if (!broadNoField || !keyField) {
        LOG_ERROR("필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다.");
        return;
    }
    const int32_t broadNo = *broadNoField;
    const int32_t key = *keyField;
    if (broadNo <= 0) {
        LOG_ERROR("잘못된 방송번호 입니다. : {}", broadNo);
        return;
    }
    // Runs before the new number is stored, so a session isn't matched by the number it is just
    // reporting. If key 12 holds 5000 and key 77 now reports 5000, session 12 gets ExistBroadNo
    // and 77 is recorded afterwards.
    for (const auto& [entryKey, entry] : registry_) {
        if (entry.realBroadNo == broadNo)
            routeToBroad(Message(MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo, entryKey, -1));
    }
    auto it = registry_.find(key);
    if (it == registry_.end()) {
        LOG_ERROR("broadNoToUuid에 해당되는 방송이 존재하지않습니다. : {}", key);
        return;
    }
    it->second.realBroadNo = broadNo;
}

void SessionManager::start() {
    if (parts_.loadConfig) config_ = parts_.loadConfig();

    HandlerMaker makeListener;
    if (parts_.makeWebListenSock) {
        // The listener is kept in handlers_, so a strong reference in its callback would form a
        // cycle and keep this manager alive. Once the manager is gone the callback answers -1.
        std::weak_ptr<SessionManager> weak = std::static_pointer_cast<SessionManager>(shared_from_this());
        makeListener = [make = parts_.makeWebListenSock, weak](boost::asio::io_context& ioc,
                                                               std::weak_ptr<BaseManager> m) {
            return make(ioc, std::move(m), [weak] {
                auto self = weak.lock();
                return self ? self->allocateBroadNumber() : -1;
            });
        };
    }
    startHandler(MsgTarget::WebListenSock, makeListener, true);
    startHandler(MsgTarget::SpeedChkSocketHandler, parts_.makeSpeedChkSocketHandler, true);
    startHandler(MsgTarget::SleepObserverHandler, parts_.makeSleepObserverHandler, false);

    startCleanupTask();
    if (parts_.startActionLog) parts_.startActionLog();
    if (parts_.startCrashLogAsyncOnce) parts_.startCrashLogAsyncOnce();
}

// Order matters: the handler is stored and given the shared SessionInfo before Start, because
// onMessage looks it up in handlers_ and Start should find its state in place.
void SessionManager::startHandler(MsgTarget target, const HandlerMaker& make, bool takesSessionInfo) {
    auto self = std::static_pointer_cast<BaseManager>(shared_from_this());
    auto handler = make ? make(ioContext_, self) : nullptr;
    handlers_[target] = handler;
    if (handler && takesSessionInfo) handler->setInfo(sessionInfo_);
    onMessage(Message(target, MsgAction::Start, -1, -1));
}

void SessionManager::startCleanupTask() {
    idleTimeoutSeconds_ = DefaultConfig::values.shutdownIdleTimeoutSeconds;
    // Timers are created once, so a repeated call keeps a running countdown and only rereads the
    // timeout.
    if (!idleTimer_) {
        idleTimer_ = std::make_unique<StrandTimer>(strand_);
        LOG_INFO("세션 종료 체크 작업 시작");
    }
    if (!memoryTimer_) memoryTimer_ = std::make_unique<StrandTimer>(strand_);
}

void SessionManager::checkShutdownCondition() {
    // Checked again on each timer run, as a session may have opened since it was armed.
    if (!firstSessionSeen_.load() || !registry_.empty()) return;

    // Elapsed time is cut to whole seconds, so the exit comes late rather than early: with a
    // timeout of 60 and 10.9 s gone, 50 s remain and the next check falls at about 60.9 s.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(StrandTimer::now() - emptySince_).count();
    const int64_t remaining = idleTimeoutSeconds_ - elapsed;
    if (remaining <= 0) {
        LOG_INFO("대기 시간({}초) 경과, 프로그램 종료", idleTimeoutSeconds_);
        routeToSignal(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete, -1, -1));
        return;
    }
    // No timer exists before start or after stop.
    if (!idleTimer_) return;
    // The work holds a weak reference: one left queued when the context
    // stops must not keep the manager alive into the context's own teardown.
    std::weak_ptr<SessionManager> weak = std::static_pointer_cast<SessionManager>(shared_from_this());
    idleTimer_->arm(std::chrono::seconds(remaining), [weak] {
        if (auto self = weak.lock()) self->checkShutdownCondition();
    });
}

void SessionManager::closeAllPlayers() {
    // Without running workers (the destructor after the context stopped)
    // the sessions' own teardown closes inline.
    if (registry_.empty() || ioContext_.stopped()) return;
    const auto deadline = std::chrono::steady_clock::now() + WebSocket::kCloseTimeout + kCloseWaitMargin;
    // Counts every registry entry, so each path below has to call done once; a missed call would
    // make the stop wait for the full deadline. It is shared because a close may complete after
    // the wait was given up.
    auto countdown = std::make_shared<CloseCountdown>(registry_.size());
    for (const auto& [key, entry] : registry_) {
        // The copy keeps the session alive until the work posted to its strand has run.
        auto broad = entry.broadManager;
        if (!broad) {
            countdown->done();
            continue;
        }
        // The session's handlers live on its strand, the player's socket on
        // the player handler's strand.
        boost::asio::post(broad->strand(), [broad, countdown] {
            const auto& handlers = broad->handlers();
            auto it = handlers.find(MsgTarget::WebClientSocketHandler);
            auto player =
                it == handlers.end() ? nullptr : std::dynamic_pointer_cast<WebClientSocketHandler>(it->second);
            if (!player) {
                countdown->done();
                return;
            }
            boost::asio::post(player->strand(),
                              [player, countdown] { player->closeAsync([countdown] { countdown->done(); }); });
        });
    }
    // Blocks the calling thread, so the closes need other workers to finish. The result is
    // ignored: after the deadline the teardown goes on regardless.
    countdown->waitUntil(deadline);
}

void SessionManager::stop() {
    // The timers go first, so no idle check or memory return starts during the teardown.
    idleTimer_.reset();
    memoryTimer_.reset();
    // Every close first, then one wait: players that never answer the close
    // frame cost one close bound together, not one each.
    closeAllPlayers();
    // Release the sessions after the map is empty: their teardown may reach
    // back into this manager.
    auto sessions = std::move(registry_);
    // A moved-from map is valid but not guaranteed empty, hence the explicit clear.
    registry_.clear();
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keysInUse_.clear();
    }
    // The sessions are destroyed here; a message they send back for a session finds no entry and
    // is dropped.
    sessions.clear();
    LOG_INFO("sessionManager 정리완료");
    routeToSignal(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete, -1, -1));
}

void SessionManager::postStop() { post(Message(MsgTarget::SessionManager, MsgAction::Stop, -1, -1)); }

// The engine has no lock of its own; allocateBroadNumber calls this while holding keyMutex_.
std::mt19937_64& SessionManager::idGenerator() {
    static std::mt19937_64 engine = [] {
        std::random_device rd;
        return std::mt19937_64(static_cast<uint32_t>(rd()));
    }();
    return engine;
}

int SessionManager::allocateBroadNumber() {
    // The range has to agree with the 10000 limit below: a smaller range with the same limit could
    // leave the loop without a free key.
    static std::uniform_int_distribution<int> dist(1, 10000);
    std::lock_guard<std::mutex> lock(keyMutex_);
    // With every key taken the draw would never end: answer -1, which
    // createBroad turns down as an invalid key.
    if (keysInUse_.size() >= 10000) {
        LOG_ERROR("사용 가능한 세션 키가 없습니다.");
        return -1;
    }
    int key = -1;
    do {
        key = dist(idGenerator());
    } while (key == -1 || keysInUse_.count(key) != 0);
    // Reserved under the same lock as the draw, so two concurrent callers can't get the same key,
    // even before createBroad has run. removeBroad or stop frees it.
    keysInUse_.insert(key);
    return key;
}

void SessionManager::releaseKey(int32_t key) {
    std::lock_guard<std::mutex> lock(keyMutex_);
    keysInUse_.erase(key);
}
