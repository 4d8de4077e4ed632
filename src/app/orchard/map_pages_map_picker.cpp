/*
 * Holds the map centre that the user picks, and keeps it in step with the web map. A given
 * starting point is ready at once, while without one the model stays loading until
 * initialiseCentre() has a position or falls back. Camera moves and GPS moves both enter through
 * mapMoved(). The position lookups are coroutines that may outlast the page or the model, so they
 * check a QPointer and `_shown` after each wait.
 */
#include "app/orchard/map_pages_map_picker.h"

#include <QPointer>

#include "app/coding/web_engine.h"
#include "app/guarded_launcher.h"
#include "app/orchard/map_pages_position.h"
#include "app/toast.h"
#include "utils/preferences.h"

namespace tl::orchard {
namespace {

constexpr double kDefaultLat = 22.5431, kDefaultLon = 114.0579;

}  // namespace

QString mapTileTemplate() {
    const auto configured = Preferences::instance().getString(QString::fromLatin1(kTileUrlPreference));
    // A blank setting counts as unset. Trailing slashes are then stripped, because the path
    // appended below brings its own.
    QString base = configured && !configured->trimmed().isEmpty() ? configured->trimmed() : QStringLiteral("https://webrd0{s}.is.autonavi.com");
    while (base.endsWith(u'/')) base.chop(1);
    // The placeholders in braces stay in the text for the map page to fill in for each tile.
    return base + QStringLiteral("/appmaptile?lang=zh_cn&size=1&style=7&x={x}&y={y}&z={z}");
}

MapPickerModel::MapPickerModel(QObject *parent) : QObject(parent) {}

void MapPickerModel::start(bool hasInitial, double lat, double lon) {
    _shown = true;
    if (hasInitial) {
        _lat = lat;
        _lon = lon;
        _zoom = 15;
        _loading = false;
        Q_EMIT changed();
        return;
    }
    _zoom = 12;
    _loading = true;
    Q_EMIT changed();
    launchGuarded(this, initialiseCentre());
}

QCoro::Task<void> MapPickerModel::initialiseCentre() {
    QPointer<MapPickerModel> self(this);
    double lat = kDefaultLat, lon = kDefaultLon;
    // A present source counts as a granted permission; nothing is asked here.
    if (locationServiceOn()) {
        try {
            const DevicePosition position = co_await currentPosition(std::chrono::seconds(5));
            lat = position.lat;
            lon = position.lon;
        } catch (const std::exception &) {
            // the default point, without a message
        }
    }
    // `self` must be tested first, since reading `_shown` on a destroyed model would be undefined.
    if (!self || !_shown) co_return;
    _lat = lat;
    _lon = lon;
    _loading = false;
    Q_EMIT changed();
}

void MapPickerModel::attachProfile(QObject *webEngineProfile) {
    if (webEngineProfile) webEngine().setImageUserAgent(webEngineProfile, kMapUserAgent);
}

void MapPickerModel::mapMoved(double lat, double lon) {
    // A repeated report of the same point emits nothing, which also ends an echo after recenter()
    // has set the centre.
    if (lat == _lat && lon == _lon) return;
    _lat = lat;
    _lon = lon;
    Q_EMIT changed();
}

QString MapPickerModel::centreText() const { return QString::number(_lat, 'f', 5) + QStringLiteral(", ") + QString::number(_lon, 'f', 5); }

void MapPickerModel::recenterOnGps() { launchGuarded(this, recenter()); }

QCoro::Task<void> MapPickerModel::recenter() {
    QPointer<MapPickerModel> self(this);
    if (!locationServiceOn()) {
        AppToast::warning(QStringLiteral("请开启系统定位服务"));
        co_return;
    }
    try {
        const DevicePosition position = co_await currentPosition(std::chrono::seconds(15));
        if (!self || !_shown) co_return;
        // The centre is stored before the signal, so a slot of moveMap already reads the new
        // point.
        mapMoved(position.lat, position.lon);
        Q_EMIT moveMap(position.lat, position.lon, 15);
    } catch (const std::exception &error) {
        if (self && _shown) AppToast::error(QStringLiteral("定位失败: ") + QString::fromUtf8(error.what()));
    }
}

}  // namespace tl::orchard
