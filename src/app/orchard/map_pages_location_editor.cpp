/*
 * Fills a tree's location in its edit sheet from the device position, a typed place name, a point
 * picked on a map or the place saved last. The text and coordinates stay in the sheet; the editor
 * itself holds only the busy flag and the remembered place, which opened() resets and reloads. The
 * lookups are coroutines that set the flag, await, and then check that both editor and sheet are
 * still there before they touch either. Remembered places are preferences kept per user.
 */
#include "app/orchard/map_pages_location_editor.h"

#include "app/guarded_launcher.h"
#include "app/orchard/map_pages_geocoder.h"
#include "app/orchard/map_pages_position.h"
#include "app/orchard/tree_editor_sheets.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/preferences.h"

namespace tl::orchard {
namespace {

QString fourDecimals(double lat, double lon) { return QString::number(lat, 'f', 4) + QStringLiteral(", ") + QString::number(lon, 'f', 4); }

std::optional<double> preferenceDouble(const QString &key) {
    const auto value = Preferences::instance().value(key);
    if (value && value->is_number()) return value->get<double>();
    return std::nullopt;
}

}  // namespace

// User "u1" and suffix "lat" give "tree.lastLocation.u1.lat". Without a user id there is no key,
// so nothing is shared between signed-out sessions.
std::optional<QString> lastLocationKey(const std::optional<QString> &userId, const QString &suffix) {
    if (!userId || userId->isEmpty()) return std::nullopt;
    return QStringLiteral("tree.lastLocation.") + *userId + u'.' + suffix;
}

std::optional<LastLocation> loadLastLocation(const std::optional<QString> &userId) {
    const auto nameKey = lastLocationKey(userId, QStringLiteral("name"));
    if (!nameKey) return std::nullopt;
    const auto name = Preferences::instance().getString(*nameKey);
    if (!name || name->isEmpty()) return std::nullopt;
    // The keys can be dereferenced because nameKey has already shown that the user id is present.
    // A missing or non-numeric coordinate stays empty and the name is still offered.
    return LastLocation{*name, preferenceDouble(*lastLocationKey(userId, QStringLiteral("lat"))),
                        preferenceDouble(*lastLocationKey(userId, QStringLiteral("lon")))};
}

bool saveLastLocation(const std::optional<QString> &userId, const LastLocation &location) {
    const auto nameKey = lastLocationKey(userId, QStringLiteral("name"));
    // With no user there is nothing to store, and that is not reported as a failure.
    if (!nameKey) return true;
    Preferences &prefs = Preferences::instance();
    const QString latKey = *lastLocationKey(userId, QStringLiteral("lat")), lonKey = *lastLocationKey(userId, QStringLiteral("lon"));
    if (!prefs.setString(*nameKey, location.name)) return false;
    // Half a coordinate pair counts as none. Both old values are removed, or the new name would be
    // paired with the previous place's point.
    if (!location.lat || !location.lon) return prefs.remove(latKey) && prefs.remove(lonKey);
    return prefs.setValue(latKey, Json(*location.lat)) && prefs.setValue(lonKey, Json(*location.lon));
}

QString coordinatesLine(double lat, double lon) {
    return QString::number(lat, 'f', 4) + QStringLiteral("°N, ") + QString::number(lon, 'f', 4) + QStringLiteral("°E");
}

// The sheet is the QObject parent and so destroys the editor with itself. Its changes are passed
// on because the mode, coordinates and chip are derived from its values.
TreeLocationEditor::TreeLocationEditor(TreeBasicInfoSheetModel *sheet) : QObject(sheet), _sheet(sheet) {
    connect(sheet, &TreeBasicInfoSheetModel::changed, this, &TreeLocationEditor::changed);
}

std::optional<QString> TreeLocationEditor::userId() const {
    OrchardViews *views = _sheet ? _sheet->orchard() : nullptr;
    return views ? views->currentUserId() : std::nullopt;
}

void TreeLocationEditor::opened() {
    _locating = false;
    _last = loadLastLocation(userId());
    Q_EMIT changed();
}

bool TreeLocationEditor::rememberSaved() {
    const BasicInfoValues &v = _sheet->values();
    return saveLastLocation(userId(), {v.text.trimmed(), v.lat, v.lon});
}

// "resolve" needs text without coordinates: a typed name alone gives "resolve", while an empty
// text or a known point gives "locate". resolve() tests the same condition, so the two must change
// together.
QString TreeLocationEditor::primaryMode() const {
    if (_locating) return QStringLiteral("locating");
    return !hasCoordinates() && !_sheet->text().trimmed().isEmpty() ? QStringLiteral("resolve") : QStringLiteral("locate");
}

bool TreeLocationEditor::hasCoordinates() const { return _sheet->hasLocation(); }
double TreeLocationEditor::lat() const { return _sheet->values().lat.value_or(0); }
double TreeLocationEditor::lon() const { return _sheet->values().lon.value_or(0); }

QString TreeLocationEditor::coordinatesText() const { return hasCoordinates() ? coordinatesLine(lat(), lon()) : QString(); }

QString TreeLocationEditor::lastLocationChip() const {
    // The chip is hidden when it would only repeat the current text.
    if (!_last || _last->name.isEmpty() || _last->name == _sheet->text().trimmed()) return {};
    return _last->name;
}

void TreeLocationEditor::useLastLocation() {
    if (!_last) return;
    _sheet->fillText(_last->name);
    _sheet->setCoordinates(_last->lat, _last->lon);
}

void TreeLocationEditor::setLocating(bool on) {
    if (_locating == on) return;
    _locating = on;
    Q_EMIT changed();
}

void TreeLocationEditor::resolve() {
    if (_locating) return;
    launchGuarded(this, !hasCoordinates() && !_sheet->text().trimmed().isEmpty() ? geocodeText() : locate());
}

void TreeLocationEditor::pickedOnMap(double lat, double lon) {
    if (!_sheet->isShown()) return;
    // The point is set before its name is looked up, so it stays even if no name is found.
    _sheet->setCoordinates(lat, lon);
    launchGuarded(this, nameMapPoint(lat, lon));
}

QCoro::Task<void> TreeLocationEditor::locate() {
    QPointer<TreeLocationEditor> self(this);
    setLocating(true);
    try {
        if (!locationServiceOn()) {
            AppToast::warning(QStringLiteral("请开启系统定位服务"));
        } else {
            // This desktop asks no permission: an available source counts as granted.
            const DevicePosition position = co_await currentPosition(std::chrono::seconds(15));
            // Checked after each await: `self` comes first, since a destroyed editor's _sheet must
            // not be read. Leaving here keeps _locating set, which opened() clears.
            if (!self || !_sheet->isShown()) co_return;
            _sheet->setCoordinates(position.lat, position.lon);
            const auto name = co_await reverseGeocode(position.lat, position.lon);
            if (!self || !_sheet->isShown()) co_return;
            // A found name replaces the text; without one, only an empty text is filled, so what
            // the user typed survives.
            if (name) {
                _sheet->fillText(*name);
            } else if (_sheet->text().trimmed().isEmpty()) {
                _sheet->fillText(fourDecimals(position.lat, position.lon));
                AppToast::warning(QStringLiteral("地名服务暂不可用，已填入坐标，可手动编辑"));
            }
        }
    } catch (const std::exception &) {
        if (self && _sheet->isShown()) AppToast::error(QStringLiteral("定位失败，macOS 首次授权后需重启应用"));
    }
    // Placed after the try block, so the flag is cleared on failure and with location services off
    // as well.
    if (self && _sheet->isShown()) setLocating(false);
}

QCoro::Task<void> TreeLocationEditor::geocodeText() {
    QPointer<TreeLocationEditor> self(this);
    // Copied before the await, as the sheet's text may change during the search.
    const QString text = _sheet->text().trimmed();
    if (text.isEmpty()) co_return;
    setLocating(true);
    // No try block is needed for service failures: searchPlace() turns them into `unavailable`.
    const PlaceSearchResult result = co_await searchPlace(text);
    if (!self || !_sheet->isShown()) co_return;
    switch (result.kind) {
    case PlaceSearchResult::Kind::found: _sheet->setCoordinates(result.lat, result.lon); break;
    case PlaceSearchResult::Kind::nothingUsable: AppToast::warning(QStringLiteral("无法解析该地名")); break;
    case PlaceSearchResult::Kind::unavailable: AppToast::warning(QStringLiteral("地名解析服务暂不可用")); break;
    }
    setLocating(false);
}

QCoro::Task<void> TreeLocationEditor::nameMapPoint(double lat, double lon) {
    QPointer<TreeLocationEditor> self(this);
    setLocating(true);
    const auto name = co_await reverseGeocode(lat, lon);
    if (!self || !_sheet->isShown()) co_return;
    if (name) _sheet->fillText(*name);
    else if (_sheet->text().trimmed().isEmpty()) _sheet->fillText(fourDecimals(lat, lon));
    setLocating(false);
}

}  // namespace tl::orchard
