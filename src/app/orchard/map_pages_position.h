#pragma once
// The device's position for the location editor and the map picker, through Qt Positioning:
// the platform's default source (GeoClue2 on desktops), or the NMEA source on a log file when
// the preference names one. No source at all means the location service is off. This desktop
// asks for no location permission: a source counts as granted.
#include <chrono>

#include <qcoro/qcorotask.h>

namespace tl::orchard {

/// Preference key: the path of an NMEA log to read positions from.
inline constexpr const char *kNmeaSourcePreference = "orchard.position.nmeaFile";

struct DevicePosition {
    double lat = 0;
    double lon = 0;
};

/// Whether a position source exists.
bool locationServiceOn();
/// One position with medium accuracy; throws with the platform's text on an error or when none
/// arrives within `timeout`.
QCoro::Task<DevicePosition> currentPosition(std::chrono::milliseconds timeout);

}  // namespace tl::orchard
