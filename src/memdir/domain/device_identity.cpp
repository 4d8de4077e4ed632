#include "memdir/domain/device_identity.h"

namespace tl {

namespace {
std::optional<DeviceIdentity> &currentDeviceSlot() {
    static std::optional<DeviceIdentity> device;
    return device;
}
}  // namespace

std::optional<DeviceIdentity> currentDeviceIdentity() { return currentDeviceSlot(); }

void setCurrentDeviceIdentity(const DeviceIdentity &device) {
    if (!currentDeviceSlot()) currentDeviceSlot() = device;
}

void forgetCurrentDeviceIdentity() { currentDeviceSlot().reset(); }

}  // namespace tl
