#pragma once
// This device's estimate of the backend's clock. The backend dates every write on its arrival;
// the times this device gives its own writes before they go up take the same clock, so that a
// list ordered by them never mixes two clocks (a device's may be hours off). Until the backend
// has told its time, the device's own clock stands for it.
#include <QDateTime>

#include <atomic>
#include <functional>
#include <utility>

namespace tl {

class BackendClock {
public:
    using DeviceClock = std::function<QDateTime()>;

    /// `deviceNow`: this device's clock (none: the system's).
    explicit BackendClock(DeviceClock deviceNow = {}) : _deviceNow(std::move(deviceNow)) {}

    /// The backend's time now, as far as this device can tell.
    QDateTime now() const { return deviceNow().addMSecs(_offsetMs.load(std::memory_order_relaxed)); }
    /// An answer just received says the backend's clock read `backendTime` (the time a write
    /// reached it): the estimate follows it from now on.
    void learn(const QDateTime &backendTime) {
        if (backendTime.isValid()) _offsetMs.store(deviceNow().msecsTo(backendTime), std::memory_order_relaxed);
    }

private:
    QDateTime deviceNow() const { return _deviceNow ? _deviceNow().toUTC() : QDateTime::currentDateTimeUtc(); }

    DeviceClock _deviceNow;
    std::atomic<qint64> _offsetMs{0};  // the backend's clock minus this device's
};

}  // namespace tl
