#pragma once
// A loopback map tile server for the map picker's display tests: every tile is a light green
// square with a grid line, and every User-Agent a tile request carried is kept.
#include <QBuffer>
#include <QColor>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QImage>
#include <QStringList>

#include <gtest/gtest.h>

#include "support/xvfb_session.h"

namespace tl::test {

class MapTileStub {
public:
    QStringList agents;

    /// Listens on 127.0.0.1 at a free port; the port, or 0 when none could be had.
    quint16 start() {
        QImage tile(256, 256, QImage::Format_RGB32);
        tile.fill(QColor("#DDEFD8"));
        for (int i = 0; i < 256; ++i) tile.setPixel(i, 0, qRgb(160, 190, 160)), tile.setPixel(0, i, qRgb(160, 190, 160));
        QBuffer buffer(&_png);
        buffer.open(QIODevice::WriteOnly);
        tile.save(&buffer, "PNG");
        _server.route("/appmaptile", [this](const QHttpServerRequest &request) {
            agents << QString::fromUtf8(request.value("User-Agent"));
            return QHttpServerResponse("image/png", _png);
        });
        _port = _server.listen(QHostAddress::LocalHost, 0);
        return _port;
    }
    /// The address the map's tile URL preference takes.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

private:
    QHttpServer _server;
    QByteArray _png;
    quint16 _port = 0;
};

/// Drags the open map picker's map left and up from below its pin, as a hand would, and gives its
/// centre ("lat, lon") once the glide after the release has come to rest; "" when it never moved
/// from `start`.
inline QString dragMapPicker(XvfbSession &x, const QString &start) {
    const QStringList pin = x.settledRect(QStringLiteral("geometry mapPin"));
    if (pin.size() != 4) return {};
    const int cx = pin[0].toInt() + pin[2].toInt() / 2, cy = pin[1].toInt() + pin[3].toInt() + 40;
    x.xdotool({"mousemove", "--sync", QString::number(cx), QString::number(cy)});
    x.xdotool({"mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
        x.xdotool({"mousemove", "--sync", QString::number(cx - 20 * step), QString::number(cy - 12 * step)});
        spin(30);
    }
    x.xdotool({"mouseup", "1"});
    const QString moved = QStringLiteral("TEXT ") + start;
    QString centre;
    if (!spinUntil([&] { return (centre = x.ask(QStringLiteral("text mapCentreText"))) != moved; }, 10000)) return {};
    spinUntil([&] {
        const QString before = centre;
        spin(300);
        return (centre = x.ask(QStringLiteral("text mapCentreText"))) == before;
    }, 10000);
    return centre.mid(5);
}

/// Reads the picker's centre after a drag from the default point (22.5431, 114.0579) into `lat`
/// and `lon`, checking that it lies south and east of it, where a drag left and up leads; false
/// when the map did not move.
inline bool movedSouthEastOfTheDefaultPoint(const QString &centre, double &lat, double &lon) {
    const QStringList latLon = centre.split(", ");
    EXPECT_EQ(latLon.size(), 2) << "the map did not move";
    if (latLon.size() != 2) return false;
    lat = latLon[0].toDouble();
    lon = latLon[1].toDouble();
    EXPECT_LT(lat, 22.5431);
    EXPECT_GT(lon, 114.0579);
    return true;
}

}  // namespace tl::test
