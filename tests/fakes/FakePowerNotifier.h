#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/PowerNotifier.h"

namespace testsupport {

// A power backend driven by the test: it injects power notices into the
// registered observer's run loop (so the callback runs on the observer's
// thread, as with the system) and records every acknowledgement and call.
class FakePowerNotifier : public platform::PowerNotifier {
public:
    struct Ack {
        platform::PowerConnection rootPort;
        intptr_t notificationId;
        int probe;  // the probe's value when the answer came
    };

    // Registration answers 0 (failure) when set.
    void failRegistration(bool fail) { failRegistration_ = fail; }
    // Slows registration, or the attaching of the loop, down by that much.
    void delayRegistration(std::chrono::milliseconds d) { registrationDelay_ = d; }
    void delayAttach(std::chrono::milliseconds d) { attachDelay_ = d; }
    // Keeps no reference to the observer's loop, as the system's notifier
    // does not: the loop then ends with its thread (no notice can be injected).
    void holdNoLoop() { holdLoop_ = false; }

    // Sampled at every acknowledgement, to check what happened before it.
    void setAckProbe(std::function<int()> probe);

    // Queues one notice for the observer's loop. False when no observer has
    // attached its loop yet (or its thread has ended).
    bool inject(uint32_t messageType, intptr_t notificationId);
    // True once an observer is registered and its loop attached.
    bool attached() const;

    std::vector<Ack> acks() const;
    int registrations() const { return registrations_; }
    int deregistrations() const { return deregistrations_; }
    int serviceCloses() const { return serviceCloses_; }
    int portDestroys() const { return portDestroys_; }

    platform::PowerConnection registerForSystemPower(void* refcon, platform::PowerNotificationPortRef* notifyPort,
                                                     platform::SystemPowerCallback callback,
                                                     platform::PowerNotifierObject* notifier) override;
    void addNotificationSource(const std::shared_ptr<platform::PowerRunLoop>& runLoop,
                               platform::PowerNotificationPortRef notifyPort) override;
    int allowPowerChange(platform::PowerConnection rootPort, intptr_t notificationId) override;
    int deregisterForSystemPower(platform::PowerNotifierObject* notifier) override;
    int serviceClose(platform::PowerConnection rootPort) override;
    void notificationPortDestroy(platform::PowerNotificationPortRef notifyPort) override;

private:
    mutable std::mutex mutex_;
    std::atomic<bool> failRegistration_{false};
    std::atomic<std::chrono::milliseconds> registrationDelay_{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> attachDelay_{std::chrono::milliseconds(0)};
    std::atomic<int> registrations_{0};
    std::atomic<int> deregistrations_{0};
    std::atomic<int> serviceCloses_{0};
    std::atomic<int> portDestroys_{0};
    void* refcon_ = nullptr;
    platform::SystemPowerCallback callback_ = nullptr;
    std::shared_ptr<platform::PowerRunLoop> runLoop_;
    std::atomic<bool> holdLoop_{true};
    platform::PowerConnection nextConnection_ = 0x100;
    std::vector<Ack> acks_;
    std::function<int()> probe_;
};

}  // namespace testsupport
