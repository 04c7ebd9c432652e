/*
 * Satisfies the power-notifier interface with constants: registering hands out an empty port,
 * which must later go to notificationPortDestroy to be freed, and nothing here reaches the system
 * or the callback.
 */
#include "platform/LinuxPowerNotifier.h"

namespace platform {

PowerConnection LinuxPowerNotifier::registerForSystemPower(void*, PowerNotificationPortRef* notifyPort,
                                                           SystemPowerCallback, PowerNotifierObject* notifier) {
    if (notifyPort) *notifyPort = new PowerNotificationPort;
    if (notifier) *notifier = 1;
    // Non-zero because 0 would tell the caller that registration failed.
    return 1;
}

void LinuxPowerNotifier::addNotificationSource(const std::shared_ptr<PowerRunLoop>&, PowerNotificationPortRef) {}

int LinuxPowerNotifier::allowPowerChange(PowerConnection, intptr_t) { return 0; }

int LinuxPowerNotifier::deregisterForSystemPower(PowerNotifierObject* notifier) {
    if (notifier) *notifier = 0;
    return 0;
}

int LinuxPowerNotifier::serviceClose(PowerConnection) { return 0; }

void LinuxPowerNotifier::notificationPortDestroy(PowerNotificationPortRef notifyPort) { delete notifyPort; }

}  // namespace platform
