#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/AtomicSharedPtr.h"
#include "core/BaseHandler.h"
#include "platform/PowerNotifier.h"

// Records the machine's sleep and wake (target 1104): a thread of its own
// listens to the power notifications, logs each sleep and wake, sends it to
// the log collector and answers the power manager so that sleep is never
// delayed or vetoed.
class SleepObserverHandler : public BaseHandler {
public:
    SleepObserverHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                         std::shared_ptr<platform::PowerNotifier> notifier = platform::defaultPowerNotifier());
    ~SleepObserverHandler() override;

    void onMessage(const Message& msg) override;
    // Throws std::system_error "thread constructor failed" when the observer
    // thread cannot be made.
    void start() override;
    void stop() override;

    static void systemPowerCallback(void* refcon, platform::PowerService service, uint32_t messageType,
                                    void* messageArgument);
    // The observer thread's loop once it has registered; null before. A job
    // performed there runs only while the loop runs (tests see it run).
    std::shared_ptr<platform::PowerRunLoop> runLoop() const { return runLoop_.load(); }

private:
    void runObserver();

    std::thread observerThread_;
    std::atomic<bool> running_{false};
    platform::PowerConnection rootPort_ = 0;
    platform::PowerNotificationPortRef notifyPort_ = nullptr;
    platform::PowerNotifierObject notifierObject_ = 0;
    // Published by the observer thread once registered; read by stop().
    // Shared with the observer thread: that thread may end (and give up its
    // loop) while stop() still looks at it.
    AtomicSharedPtr<platform::PowerRunLoop> runLoop_;
    std::shared_ptr<platform::PowerNotifier> notifier_;
};
