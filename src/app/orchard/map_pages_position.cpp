/*
 * Turns Qt's signal-driven positioning into a single awaited answer. Each call builds its own
 * source, asks it for one update and waits in short slices until a valid coordinate, an error or
 * the guard timer ends the loop. The source and the captured results live in the coroutine frame,
 * so they last exactly as long as the wait.
 */
#include "app/orchard/map_pages_position.h"

#include <QGeoCoordinate>
#include <QGeoPositionInfoSource>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorosignal.h>

#include "utils/preferences.h"

namespace tl::orchard {
namespace {

std::unique_ptr<QGeoPositionInfoSource> makeSource() {
    const auto nmea = Preferences::instance().getString(QString::fromLatin1(kNmeaSourcePreference));
    if (nmea && !nmea->isEmpty())
        return std::unique_ptr<QGeoPositionInfoSource>(
            QGeoPositionInfoSource::createSource(QStringLiteral("nmea"), {{QStringLiteral("nmea.source"), *nmea}}, nullptr));
    return std::unique_ptr<QGeoPositionInfoSource>(QGeoPositionInfoSource::createDefaultSource(nullptr));
}

QString errorText(QGeoPositionInfoSource::Error error) {
    switch (error) {
    case QGeoPositionInfoSource::AccessError: return QStringLiteral("access to the position was refused");
    case QGeoPositionInfoSource::ClosedError: return QStringLiteral("the position source closed");
    case QGeoPositionInfoSource::UpdateTimeoutError: return QStringLiteral("no position within the time limit");
    default: return QStringLiteral("the position source failed");
    }
}

}  // namespace

// The source built for this test is destroyed at once; no position is requested from it.
bool locationServiceOn() { return makeSource() != nullptr; }

QCoro::Task<DevicePosition> currentPosition(std::chrono::milliseconds timeout) {
    std::unique_ptr<QGeoPositionInfoSource> source = makeSource();
    if (!source) throw std::runtime_error("no position source");
    // Medium accuracy: whatever the platform offers without insisting on satellites.
    source->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
    QGeoCoordinate position;
    QString failure;
    // Declared after `position` and `failure`, so it is destroyed before them and its connections
    // end while the captured references are still valid.
    QObject waiter;
    QObject::connect(source.get(), &QGeoPositionInfoSource::positionUpdated, &waiter, [&](const QGeoPositionInfo &info) {
        // An invalid coordinate is ignored and the wait goes on.
        if (info.coordinate().isValid()) position = info.coordinate();
    });
    QObject::connect(source.get(), &QGeoPositionInfoSource::errorOccurred, &waiter,
                     [&](QGeoPositionInfoSource::Error error) { failure = errorText(error); });
    source->requestUpdate(int(timeout.count()));
    // The source answers with a position or an error (its own time-out included); the extra
    // second covers a source that never answers.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(timeout + std::chrono::seconds(1));
    // The await wakes only for positionUpdated, so the 100 ms limit lets the loop notice an error
    // or the end of the guard. With a 5 s timeout the guard runs for 6 s.
    while (!position.isValid() && failure.isEmpty() && guard.isActive()) {
        co_await qCoro(source.get(), &QGeoPositionInfoSource::positionUpdated, std::chrono::milliseconds(100));
    }
    // A valid position wins even if an error was also recorded.
    if (position.isValid()) co_return DevicePosition{position.latitude(), position.longitude()};
    throw std::runtime_error((failure.isEmpty() ? errorText(QGeoPositionInfoSource::UpdateTimeoutError) : failure).toStdString());
}

}  // namespace tl::orchard
