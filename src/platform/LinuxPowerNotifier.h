#pragma once

#include "platform/PowerNotifier.h"

namespace platform {

// Linux has no power-manager handshake the agent could join: registration
// always succeeds and no notice ever arrives, so the observer just idles.
class LinuxPowerNotifier : public PowerNotifier {
public:
    PowerConnection registerForSystemPower(void* refcon, PowerNotificationPortRef* notifyPort,
                                           SystemPowerCallback callback, PowerNotifierObject* notifier) override;
    void addNotificationSource(const std::shared_ptr<PowerRunLoop>& runLoop,
                               PowerNotificationPortRef notifyPort) override;
    int allowPowerChange(PowerConnection rootPort, intptr_t notificationId) override;
    int deregisterForSystemPower(PowerNotifierObject* notifier) override;
    int serviceClose(PowerConnection rootPort) override;
    void notificationPortDestroy(PowerNotificationPortRef notifyPort) override;
};

}  // namespace platform
