#pragma once

#include <cstdint>
#include <memory>

#include "platform/PowerRunLoop.h"

namespace platform {

// The system power manager's message numbers.
inline constexpr uint32_t kPowerMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kPowerMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kPowerMessageSystemWillNotSleep = 0xE0000290;
inline constexpr uint32_t kPowerMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kPowerMessageSystemWillPowerOn = 0xE0000320;

using PowerConnection = uint32_t;      // connection to the root power domain; 0 = none
using PowerNotifierObject = uint32_t;  // the registration, needed to deregister; 0 = none
using PowerService = uint32_t;
// A backend's notification port; backends may derive their own.
struct PowerNotificationPort {
    virtual ~PowerNotificationPort() = default;
};
using PowerNotificationPortRef = PowerNotificationPort*;

// refcon is the pointer given at registration; messageArgument identifies the
// notice when it is acknowledged.
using SystemPowerCallback = void (*)(void* refcon, PowerService service, uint32_t messageType,
                                     void* messageArgument);

// System sleep/wake notifications. The callback runs on the thread whose run
// loop the notification port is attached to.
class PowerNotifier {
public:
    virtual ~PowerNotifier() = default;

    // Returns the root connection (0 on failure) and fills the port and the
    // notifier object.
    virtual PowerConnection registerForSystemPower(void* refcon, PowerNotificationPortRef* notifyPort,
                                                   SystemPowerCallback callback, PowerNotifierObject* notifier) = 0;
    // Delivers the port's notices on that run loop from now on.
    virtual void addNotificationSource(const std::shared_ptr<PowerRunLoop>& runLoop,
                                       PowerNotificationPortRef notifyPort) = 0;
    // Answers a can-sleep or will-sleep notice: the machine may go on.
    virtual int allowPowerChange(PowerConnection rootPort, intptr_t notificationId) = 0;
    virtual int deregisterForSystemPower(PowerNotifierObject* notifier) = 0;
    virtual int serviceClose(PowerConnection rootPort) = 0;
    virtual void notificationPortDestroy(PowerNotificationPortRef notifyPort) = 0;
};

// The backend of this platform.
std::shared_ptr<PowerNotifier> defaultPowerNotifier();

}  // namespace platform
