#pragma once
// The process-wide current device of the memory notes: absent until the memory wiring learns
// the installation's device id, then never changed.
#include <optional>

#include "utils/platform/device_identity.h"

namespace tl {

std::optional<DeviceIdentity> currentDeviceIdentity();
/// Sets the current device when it is still absent (later calls change nothing).
void setCurrentDeviceIdentity(const DeviceIdentity &device);
/// Tests only: forget the current device.
void resetCurrentDeviceIdentityForTesting();

}  // namespace tl
