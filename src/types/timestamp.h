#pragma once
// An instant with microsecond precision. Transcript lines carry microseconds, which QDateTime
// (milliseconds) would drop, so messages keep their time in this type.
#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace tl {

class Timestamp {
public:
    Timestamp() = default;  // the epoch

    static Timestamp fromMicrosecondsSinceEpoch(qint64 us) { return Timestamp(us); }
    static Timestamp fromMsecsSinceEpoch(qint64 ms) { return Timestamp(ms * 1000); }
    static Timestamp fromDateTime(const QDateTime &dateTime);
    /// The current time, with the clock's microseconds.
    static Timestamp now();

    /// Reads an ISO-8601 date-time: "YYYY-MM-DD", then "T" or a space and "HH:MM[:SS[.fraction]]",
    /// then "Z" or a numeric offset ("+08:00", "+0800", "+08"); without a zone the time is local.
    /// A fraction keeps its first six digits (further digits are below a microsecond). Returns
    /// none for any other text or an impossible date or time.
    static std::optional<Timestamp> parseIso8601(const QString &text);

    /// UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ", with three more digits before the "Z" when the
    /// microseconds are not zero.
    QString toIso8601() const;

    qint64 microsecondsSinceEpoch() const { return _us; }
    /// Whole milliseconds, rounded towards the past.
    qint64 msecsSinceEpoch() const;
    /// A UTC QDateTime (millisecond precision).
    QDateTime toDateTime() const;

    auto operator<=>(const Timestamp &) const = default;

private:
    explicit Timestamp(qint64 us) : _us(us) {}
    qint64 _us = 0;
};

}  // namespace tl
