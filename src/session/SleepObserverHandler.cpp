#include "session/SleepObserverHandler.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "core/Logger.h"
#include "telemetry/CollectorLog.h"

SleepObserverHandler::SleepObserverHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                           std::shared_ptr<platform::PowerNotifier> notifier)
    : BaseHandler(ioc, std::move(manager)), notifier_(std::move(notifier)) {
    LOG_INFO("SleepObserverHandler 생성");
}

// Nothing sends Stop: this is how the observer ends at process end.
SleepObserverHandler::~SleepObserverHandler() { stop(); }

// Looks only at the action, not at the target.
void SleepObserverHandler::onMessage(const Message& msg) {
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        default: break;
    }
}

void SleepObserverHandler::start() {
    if (running_.exchange(true)) return;
    // A loop left from an earlier run belongs to a thread that has ended.
    runLoop_.store(nullptr);
    try {
        observerThread_ = std::thread([this] { runObserver(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

void SleepObserverHandler::runObserver() {
    LOG_INFO("SleepObserver 스레드 시작 (IOKit 감시)");
    rootPort_ = notifier_->registerForSystemPower(this, &notifyPort_, systemPowerCallback, &notifierObject_);
    if (rootPort_ == 0) {
        LOG_ERROR("IORegisterForSystemPower 실패");
        return;
    }
    auto loop = platform::PowerRunLoop::current();
    runLoop_.store(loop);
    notifier_->addNotificationSource(loop, notifyPort_);
    LOG_INFO("IOKit Sleep Observer 등록 완료. CFRunLoop 실행.");
    // stop() may have given up waiting for the loop before it was published;
    // it then joins without stopping the loop, so do not start it.
    if (running_.load()) loop->run();
    LOG_INFO("SleepObserver 스레드 종료");
}

void SleepObserverHandler::systemPowerCallback(void* refcon, platform::PowerService, uint32_t messageType,
                                               void* messageArgument) {
    auto* self = static_cast<SleepObserverHandler*>(refcon);
    if (self == nullptr) return;
    const auto notificationId = reinterpret_cast<intptr_t>(messageArgument);
    // The record goes out on a thread of its own; if even that cannot start,
    // the machine must still be let go to sleep.
    auto record = [](POWER_STATUS_LOG_TYPE type) {
        try {
            CollectorLog::getInstance();
            CollectorLog::powerStatusLog(type);
        } catch (const std::exception& e) {
            LOG_ERROR("전원 상태 기록 실패: {}", e.what());
        }
    };
    switch (messageType) {
        case platform::kPowerMessageCanSystemSleep:
            // Answer at once so that idle sleep is never vetoed.
            self->notifier_->allowPowerChange(self->rootPort_, notificationId);
            break;
        case platform::kPowerMessageSystemWillSleep:
            LOG_INFO("시스템 잠자기 감지 (WillSleep)");
            record(POWER_STATUS_SLEEP);
            self->notifier_->allowPowerChange(self->rootPort_, notificationId);
            break;
        case platform::kPowerMessageSystemHasPoweredOn:
            LOG_INFO("시스템 깨어남 감지 (DidWake)");
            record(POWER_STATUS_WAKE);
            break;
        default:
            break;
    }
}

void SleepObserverHandler::stop() {
    if (!running_.exchange(false)) return;
    for (int i = 0; i < 10 && runLoop_.load() == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still none after a failed registration: the thread has ended by itself.
    if (auto loop = runLoop_.load()) loop->stop();
    if (observerThread_.joinable()) observerThread_.join();
    if (rootPort_ != 0) {
        notifier_->deregisterForSystemPower(&notifierObject_);
        notifier_->serviceClose(rootPort_);
        notifier_->notificationPortDestroy(notifyPort_);
        rootPort_ = 0;
        notifyPort_ = nullptr;
        notifierObject_ = 0;
    }
}
