#pragma once
// The location editor of the basic info sheet: the place name with optional coordinates, filled
// from the device's position, from a typed name through the geocoding service, or from a point
// picked on the map (named through the service), and the signed-in user's last saved location
// offered again as a chip. It works on the sheet's text and coordinates.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl::orchard {

class TreeBasicInfoSheetModel;

/// The user's remembered location.
struct LastLocation {
    QString name;
    std::optional<double> lat, lon;
    bool operator==(const LastLocation &) const = default;
};
/// The preference key of a suffix ("name", "lat", "lon") for the user; none without a user.
std::optional<QString> lastLocationKey(const std::optional<QString> &userId, const QString &suffix);
std::optional<LastLocation> loadLastLocation(const std::optional<QString> &userId);
/// False when the preferences could not be written. Without a user nothing is written.
bool saveLastLocation(const std::optional<QString> &userId, const LastLocation &location);
/// "22.5431°N, 114.0579°E".
QString coordinatesLine(double lat, double lon);

class TreeLocationEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The basic info sheet owns its location editor.")
    Q_PROPERTY(bool locating READ locating NOTIFY changed)
    /// "locating", "resolve" (a typed name without coordinates) or "locate".
    Q_PROPERTY(QString primaryMode READ primaryMode NOTIFY changed)
    Q_PROPERTY(bool hasCoordinates READ hasCoordinates NOTIFY changed)
    Q_PROPERTY(double lat READ lat NOTIFY changed)
    Q_PROPERTY(double lon READ lon NOTIFY changed)
    /// The coordinates line, "" without coordinates.
    Q_PROPERTY(QString coordinatesText READ coordinatesText NOTIFY changed)
    /// The chip's name, "" when the chip is hidden.
    Q_PROPERTY(QString lastLocationChip READ lastLocationChip NOTIFY changed)
public:
    explicit TreeLocationEditor(TreeBasicInfoSheetModel *sheet);

    /// The sheet opened on the location: reads the remembered location.
    void opened();
    /// Remembers what the sheet saves; false when the preferences could not be written.
    bool rememberSaved();

    /// The primary button: resolves a typed name without coordinates, otherwise locates.
    Q_INVOKABLE void resolve();
    /// The map picker answered with its centre.
    Q_INVOKABLE void pickedOnMap(double lat, double lon);
    Q_INVOKABLE void useLastLocation();

    bool locating() const { return _locating; }
    QString primaryMode() const;
    bool hasCoordinates() const;
    double lat() const;
    double lon() const;
    QString coordinatesText() const;
    QString lastLocationChip() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> locate();
    QCoro::Task<void> geocodeText();
    QCoro::Task<void> nameMapPoint(double lat, double lon);
    void setLocating(bool on);
    std::optional<QString> userId() const;

    TreeBasicInfoSheetModel *_sheet;
    bool _locating = false;
    std::optional<LastLocation> _last;
};

}  // namespace tl::orchard
