#pragma once
// The map picker's state and its bridge to the map page: the centre (the initial point, the
// device's position, or a default point), the tile address the page loads from the
// preferences, the page's camera moves coming in over the web channel, and moves of the map
// (to the device's position) going out. Tile requests of the picker's web profile carry the
// map's own User-Agent.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tl::orchard {

/// Preference key: the tile service's base address, "{s}" standing for the subdomain number.
inline constexpr const char *kTileUrlPreference = "orchard.map.tileUrl";
/// The User-Agent of every tile request.
inline constexpr const char *kMapUserAgent = "Leaflet (com.morvikat.tolvane)";

/// The Leaflet tile template: the configured base and the tile path.
QString mapTileTemplate();

class MapPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(double centreLat READ centreLat NOTIFY changed)
    Q_PROPERTY(double centreLon READ centreLon NOTIFY changed)
    /// "22.54310, 114.05790".
    Q_PROPERTY(QString centreText READ centreText NOTIFY changed)
    /// 15 with an initial point, 12 otherwise.
    Q_PROPERTY(int initialZoom READ initialZoom NOTIFY changed)
    Q_PROPERTY(QString tileUrl READ tileUrl CONSTANT)
public:
    explicit MapPickerModel(QObject *parent = nullptr);

    /// Opens on the point (when `hasInitial`), else on the device's position or the default.
    Q_INVOKABLE void start(bool hasInitial, double lat, double lon);
    /// Makes the profile's requests carry the map's User-Agent.
    Q_INVOKABLE void attachProfile(QObject *webEngineProfile);
    /// The page's camera moved (called by the page's script).
    Q_INVOKABLE void mapMoved(double lat, double lon);
    /// "我的位置".
    Q_INVOKABLE void recenterOnGps();
    /// The page went away: later outcomes change nothing and show nothing.
    Q_INVOKABLE void markClosed() { _shown = false; }

    bool loading() const { return _loading; }
    double centreLat() const { return _lat; }
    double centreLon() const { return _lon; }
    QString centreText() const;
    int initialZoom() const { return _zoom; }
    QString tileUrl() const { return mapTileTemplate(); }

Q_SIGNALS:
    void changed();
    /// Moves the page's map (to the device's position).
    void moveMap(double lat, double lon, int zoom);

private:
    QCoro::Task<void> initialiseCentre();
    QCoro::Task<void> recenter();

    bool _loading = true;
    bool _shown = true;
    double _lat = 0, _lon = 0;
    int _zoom = 12;
};

}  // namespace tl::orchard
