#pragma once
// The geocoding web service of the location editor: a place name for a point (reverse
// geocoding) and a point for a typed place name (place search). Its address and its key are
// preferences of the application; the key never reaches a log line or a message (request
// URLs and error texts are logged with the key's value masked).
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl::orchard {

/// Preference keys of the service.
inline constexpr const char *kGeocoderUrlPreference = "orchard.geocoder.baseUrl";
inline constexpr const char *kGeocoderKeyPreference = "orchard.geocoder.key";

/// The text with every "key=" value masked ("key=***").
QString redactGeocoderKey(QString text);

/// The place name of a point: the answer's city, district and street joined, else its address;
/// none when the service gives nothing usable. Never fails; failures are logged.
QCoro::Task<std::optional<QString>> reverseGeocode(double lat, double lon);

struct PlaceSearchResult {
    enum class Kind { found, nothingUsable, unavailable };
    Kind kind = Kind::unavailable;
    double lat = 0;
    double lon = 0;
};
/// The first suggestion's point for the (trimmed, non-empty) text. Never fails.
QCoro::Task<PlaceSearchResult> searchPlace(QString text);

}  // namespace tl::orchard
