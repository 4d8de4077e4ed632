#pragma once
// The process-wide current device of the memory notes: absent until the memory wiring learns
// the signed-in user's device id, then kept until that user's scope goes.
#include <optional>

#include "utils/platform/device_identity.h"

namespace tl {

std::optional<DeviceIdentity> currentDeviceIdentity();
/// Sets the current device when it is still absent (later calls change nothing).
void setCurrentDeviceIdentity(const DeviceIdentity &device);
/// Forgets the current device (the signed-in user goes).
void forgetCurrentDeviceIdentity();

}  // namespace tl
