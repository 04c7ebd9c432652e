/*
 * Stands in for the system's power service: registration stores the callback and its context,
 * attaching stores the run loop, and inject needs both before it can post a notice to that loop.
 * Acknowledgements come back through allowPowerChange and are kept for the test, and
 * deregistration clears the stored observer. The mutex guards this state; the call counters are
 * atomic and change outside it.
 */
#include "fakes/FakePowerNotifier.h"

#include <thread>

namespace testsupport {

bool FakePowerNotifier::inject(uint32_t messageType, intptr_t notificationId) {
    std::lock_guard lock(mutex_);
    if (!runLoop_ || !callback_) return false;
    auto callback = callback_;
    void* refcon = refcon_;
    // The task carries copies and does not touch this object, so it runs without the lock and uses
    // the observer that was registered when it was queued.
    return runLoop_->perform([callback, refcon, messageType, notificationId] {
        callback(refcon, 0, messageType, reinterpret_cast<void*>(notificationId));
    });
}

bool FakePowerNotifier::attached() const {
    std::lock_guard lock(mutex_);
    return runLoop_ != nullptr && callback_ != nullptr;
}

std::vector<FakePowerNotifier::Ack> FakePowerNotifier::acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
}

// A failed attempt is counted too, but returns 0 and leaves both outputs untouched. On success the
// caller holds the new port until it passes it to notificationPortDestroy.
platform::PowerConnection FakePowerNotifier::registerForSystemPower(void* refcon,
                                                                    platform::PowerNotificationPortRef* notifyPort,
                                                                    platform::SystemPowerCallback callback,
                                                                    platform::PowerNotifierObject* notifier) {
    ++registrations_;
    // Sleeps before locking, so the test can still call inject or attached meanwhile.
    std::this_thread::sleep_for(registrationDelay_.load());  // a slow system, as the test asks
    if (failRegistration_) return 0;
    std::lock_guard lock(mutex_);
    refcon_ = refcon;
    callback_ = callback;
    *notifyPort = new platform::PowerNotificationPort;
    *notifier = 7;
    // The first connection is 0x101, which cannot be mistaken for the 0 of a failure.
    return ++nextConnection_;
}

void FakePowerNotifier::addNotificationSource(const std::shared_ptr<platform::PowerRunLoop>& runLoop,
                                              platform::PowerNotificationPortRef) {
    std::this_thread::sleep_for(attachDelay_.load());  // a slow system, as the test asks
    // With no loop kept, attached stays false and inject refuses.
    if (!holdLoop_) return;
    std::lock_guard lock(mutex_);
    runLoop_ = runLoop;
}

void FakePowerNotifier::setAckProbe(std::function<int()> probe) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
}

int FakePowerNotifier::allowPowerChange(platform::PowerConnection rootPort, intptr_t notificationId) {
    std::function<int()> probe;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs unlocked: a probe that calls acks() or attached() would otherwise
        // deadlock.
        probe = probe_;
    }
    const int sample = probe ? probe() : 0;
    std::lock_guard lock(mutex_);
    acks_.push_back(Ack{rootPort, notificationId, sample});
    return 0;
}

int FakePowerNotifier::deregisterForSystemPower(platform::PowerNotifierObject* notifier) {
    ++deregistrations_;
    *notifier = 0;
    std::lock_guard lock(mutex_);
    runLoop_.reset();
    callback_ = nullptr;
    refcon_ = nullptr;
    return 0;
}

int FakePowerNotifier::serviceClose(platform::PowerConnection) {
    ++serviceCloses_;
    return 0;
}

void FakePowerNotifier::notificationPortDestroy(platform::PowerNotificationPortRef notifyPort) {
    ++portDestroys_;
    delete notifyPort;
}

}  // namespace testsupport
