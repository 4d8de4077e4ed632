#pragma once
// Local date-times for many instants read together (the rows of one query). Qt converts each
// instant to local time alone through the C library, under a lock the whole process shares: the
// interface takes it too while it creates its controls, so a thousand rows read on a worker
// thread at start hold the window back. Instants read together mostly share one UTC offset, so the
// system zone is asked once per span between two of its transitions, and each instant becomes a
// date-time at that offset: the same date, time and instant as Qt's local time.
#include <QDateTime>
#include <QTimeZone>

#include <limits>
#include <optional>

namespace tl {

class LocalTimeConverter {
public:
    /// The local date and time of `msecs` since the epoch (with the local offset at that instant).
    QDateTime fromMSecsSinceEpoch(qint64 msecs);
    QDateTime fromSecsSinceEpoch(qint64 secs) { return fromMSecsSinceEpoch(secs * 1000); }

private:
    // Read with the first instant: a query whose rows hold no time does not ask for the zone.
    std::optional<QTimeZone> _zone;
    // The span [_from, _to) in milliseconds since the epoch over which the zone keeps _offset;
    // empty until the first instant.
    qint64 _from = std::numeric_limits<qint64>::max();
    qint64 _to = std::numeric_limits<qint64>::min();
    int _offset = 0;
};

}  // namespace tl
