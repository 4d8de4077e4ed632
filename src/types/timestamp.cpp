/*
 * Converts between a signed count of microseconds since the Unix epoch, QDateTime and ISO-8601
 * text. Parsing moves a cursor from left to right, checks the ranges, then combines day, time and
 * offset into one count. Formatting splits that count again, using floor division so that instants
 * before 1970 come out right.
 */
#include "types/timestamp.h"

#include <QDate>
#include <QTime>

#include <chrono>

namespace tl {

namespace {

constexpr qint64 kUsPerSecond = 1'000'000;
constexpr qint64 kSecondsPerDay = 86'400;
constexpr qint64 kUnixEpochJulianDay = 2'440'588;

// Rounds down where plain division rounds towards zero: floorDiv(-1, 1000) is -1, not 0. The
// remainder a caller derives from it is therefore never negative for a positive divisor.
qint64 floorDiv(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A small cursor over the text; every read either consumes what it asks for or fails.
struct Scanner {
    // Held by reference, so the text must outlive the scanner.
    const QString &text;
    qsizetype pos = 0;

    bool atEnd() const { return pos >= text.size(); }
    // A null character stands for the end, so take() fails there without a bounds check of its
    // own.
    QChar peek() const { return atEnd() ? QChar() : text.at(pos); }
    bool take(QChar c) {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    bool isDigitAt(qsizetype i) const { return i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; }
    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!isDigitAt(pos + i)) return std::nullopt;
            value = value * 10 + (text.at(pos + i).unicode() - u'0');
        }
        // The position moves only after all digits were found; a failed read leaves it unchanged.
        pos += count;
        return value;
    }
};

}  // namespace

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime) { return Timestamp(dateTime.toMSecsSinceEpoch() * 1000); }

Timestamp Timestamp::now() {
    using namespace std::chrono;
    return Timestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

qint64 Timestamp::msecsSinceEpoch() const { return floorDiv(_us, 1000); }

QDateTime Timestamp::toDateTime() const { return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch(), Qt::UTC); }

std::optional<Timestamp> Timestamp::parseIso8601(const QString &text) {
    Scanner s{text};
    const auto year = s.digits(4);
    if (!year || !s.take(u'-')) return std::nullopt;
    const auto month = s.digits(2);
    if (!month || !s.take(u'-')) return std::nullopt;
    const auto day = s.digits(2);
    if (!day) return std::nullopt;
    const QDate date(*year, *month, *day);
    if (!date.isValid()) return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    qint64 fractionUs = 0;
    bool hasZone = false;
    qint64 offsetSeconds = 0;
    // A date alone is accepted too and is read as midnight local time.
    if (!s.atEnd()) {
        if (!s.take(u'T') && !s.take(u't') && !s.take(u' ')) return std::nullopt;
        const auto h = s.digits(2);
        if (!h || !s.take(u':')) return std::nullopt;
        const auto m = s.digits(2);
        if (!m) return std::nullopt;
        hour = *h;
        minute = *m;
        if (s.take(u':')) {
            const auto sec = s.digits(2);
            if (!sec) return std::nullopt;
            second = *sec;
            if (s.take(u'.') || s.take(u',')) {
                int count = 0;
                while (s.isDigitAt(s.pos)) {
                    // Digits after the sixth are consumed but not added, which truncates the
                    // fraction and keeps a long one from overflowing.
                    if (count < 6) fractionUs = fractionUs * 10 + (text.at(s.pos).unicode() - u'0');
                    ++count;
                    ++s.pos;
                }
                if (count == 0) return std::nullopt;
                // Scales a short fraction to microseconds: ".5" is read as 5 and becomes 500000.
                for (int i = count; i < 6; ++i) fractionUs *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (s.take(u'Z') || s.take(u'z')) {
            hasZone = true;
        } else if (s.peek() == u'+' || s.peek() == u'-') {
            const bool negative = s.peek() == u'-';
            ++s.pos;
            const auto oh = s.digits(2);
            if (!oh) return std::nullopt;
            int om = 0;
            if (!s.atEnd()) {
                // The result is ignored because the colon is optional, but once it is there two
                // minute digits must follow.
                s.take(u':');
                const auto mm = s.digits(2);
                if (!mm) return std::nullopt;
                om = *mm;
            }
            if (*oh > 23 || om > 59) return std::nullopt;
            hasZone = true;
            offsetSeconds = (negative ? -1 : 1) * (qint64(*oh) * 3600 + qint64(om) * 60);
        }
        if (!s.atEnd()) return std::nullopt;
    }

    const qint64 secondOfDay = qint64(hour) * 3600 + qint64(minute) * 60 + second;
    if (!hasZone) {
        // The local offset depends on the date, so QDateTime works it out for whole seconds; the
        // fraction is added afterwards.
        const QDateTime local(date, QTime(hour, minute, second), Qt::LocalTime);
        return Timestamp(local.toSecsSinceEpoch() * kUsPerSecond + fractionUs);
    }
    const qint64 days = date.toJulianDay() - kUnixEpochJulianDay;
    // The offset is subtracted to reach UTC: 1970-01-01T08:00:00+08:00 gives 0 + 28800 - 28800 =
    // 0.
    const qint64 seconds = days * kSecondsPerDay + secondOfDay - offsetSeconds;
    return Timestamp(seconds * kUsPerSecond + fractionUs);
}

QString Timestamp::toIso8601() const {
    const qint64 seconds = floorDiv(_us, kUsPerSecond);
    // Lies between 0 and 999999 even before the epoch: for -1 microsecond, seconds is -1 and this
    // is 999999, printed as 1969-12-31T23:59:59.999999Z.
    const qint64 subUs = _us - seconds * kUsPerSecond;
    const qint64 days = floorDiv(seconds, kSecondsPerDay);
    const qint64 secondOfDay = seconds - days * kSecondsPerDay;
    const QDate date = QDate::fromJulianDay(days + kUnixEpochJulianDay);
    QString out = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", date.year(), date.month(), date.day(),
                                    int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60),
                                    int(subUs / 1000));
    if (subUs % 1000 != 0) out += QString::asprintf("%03d", int(subUs % 1000));
    out += u'Z';
    return out;
}

}  // namespace tl
