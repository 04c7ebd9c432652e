/*
 * Gives each caller a new notifier of its own, using the Linux backend.
 */
#include "platform/PowerNotifier.h"

#include "platform/LinuxPowerNotifier.h"

namespace platform {

std::shared_ptr<PowerNotifier> defaultPowerNotifier() { return std::make_shared<LinuxPowerNotifier>(); }

}  // namespace platform
