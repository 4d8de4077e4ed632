#include "utils/local_time_converter.h"

namespace tl {

QDateTime LocalTimeConverter::fromMSecsSinceEpoch(qint64 msecs) {
    if (!_zone) _zone = QTimeZone::systemTimeZone();
    // A zone Qt cannot read (a TZ it does not know) is left to the C library, as Qt's own local
    // time would be.
    if (!_zone->isValid()) return QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    if (msecs < _from || msecs >= _to) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        _offset = _zone->offsetFromUtc(at);
        // The last transition at or before the instant (one a millisecond later is strictly before
        // it) and the first after it bound the span.
        const QTimeZone::OffsetData previous = _zone->previousTransition(at.addMSecs(1));
        const QTimeZone::OffsetData next = _zone->nextTransition(at);
        _from = previous.atUtc.isValid() ? previous.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
        _to = next.atUtc.isValid() ? next.atUtc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    }
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, _offset);
}

}  // namespace tl
