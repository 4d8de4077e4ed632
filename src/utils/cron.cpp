/*
 * Reads five-field cron expressions, finds the next local time that matches one and puts common
 * forms into English. Parsing expands each field into a sorted list of the values it allows; the
 * search then walks the calendar against those lists and skips whole months, days or hours that
 * cannot match. nextCronRunMs joins both steps for times in epoch milliseconds. cronToHuman works
 * from the text and not from the parsed lists, and returns a form it has no wording for unchanged.
 */
#include "utils/cron.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <set>

namespace tl {
namespace {

// Both ends are inclusive.
struct CronFieldRange {
    int min;
    int max;
};

// In the order of the text's fields: minute, hour, day of month, month, day of week. Sunday is 0;
// a 7 is also accepted for it but is stored as 0.
const CronFieldRange kCronRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
constexpr int kCronDayOfWeekField = 4;
// Ends the search for dates that do not exist, such as 30 February. It counts loop turns and not
// minutes: one turn can pass over a whole month, so the 527040 turns can reach far beyond a year.
constexpr int kCronMaxSteps = 366 * 24 * 60;

const QRegularExpression &cronStepRe() {
    static const QRegularExpression re(QStringLiteral("^\\*(?:/(\\d+))?$"));
    return re;
}
const QRegularExpression &cronRangeRe() {
    static const QRegularExpression re(QStringLiteral("^(\\d+)-(\\d+)(?:/(\\d+))?$"));
    return re;
}
const QRegularExpression &cronSingleRe() {
    static const QRegularExpression re(QStringLiteral("^\\d+$"));
    return re;
}

// A decimal number of the grammar; none when it does not fit in 64 bits.
std::optional<qint64> cronNumber(const QString &digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

bool isAsciiDigits(const QString &text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Unites the values of all comma-separated elements. The set drops duplicates and sorts, which
// cronHas depends on. One bad element voids the whole field, and so does an empty one, as in
// "1,,2".
std::optional<std::vector<int>> expandCronField(const QString &field, int index) {
    const CronFieldRange range = kCronRanges[index];
    const bool dow = index == kCronDayOfWeekField;
    std::set<int> values;
    for (const QString &element : field.split(u',')) {
        // QRegularExpression's \d also takes other scripts' digits; the grammar is ASCII.
        for (QChar c : element)
            if (c.isDigit() && (c < u'0' || c > u'9')) return std::nullopt;
        if (auto m = cronStepRe().match(element); m.hasMatch()) {
            qint64 step = 1;
            // For a bare "*" the group took no part in the match, and the step stays 1.
            if (m.lastCapturedIndex() >= 1 && !m.captured(1).isEmpty()) {
                auto n = cronNumber(m.captured(1));
                if (!n) return std::nullopt;
                step = *n;
            }
            if (step <= 0) return std::nullopt;
            // Without the cap, a step near the 64-bit limit would overflow the addition in the
            // loop.
            step = std::min<qint64>(step, 1000);  // any step past the range adds the start only
            for (qint64 v = range.min; v <= range.max; v += step) values.insert(int(v));
        } else if (auto r = cronRangeRe().match(element); r.hasMatch()) {
            auto a = cronNumber(r.captured(1));
            auto b = cronNumber(r.captured(2));
            if (!a || !b) return std::nullopt;
            qint64 step = 1;
            if (!r.captured(3).isEmpty()) {
                auto n = cronNumber(r.captured(3));
                if (!n) return std::nullopt;
                step = *n;
            }
            // Lets a weekday range run on to Sunday: 5-7 expands to 5, 6 and 0, which the set
            // returns as 0, 5, 6.
            const qint64 top = dow ? 7 : range.max;
            // A reversed range such as 5-1 is refused and does not wrap around.
            if (*b < *a || step <= 0 || *a < range.min || *b > top) return std::nullopt;
            step = std::min<qint64>(step, 1000);
            for (qint64 v = *a; v <= *b; v += step) values.insert(dow && v == 7 ? 0 : int(v));
        } else if (cronSingleRe().match(element).hasMatch()) {
            auto n = cronNumber(element);
            if (!n) return std::nullopt;
            qint64 v = *n;
            if (dow && v == 7) v = 0;
            if (v < range.min || v > range.max) return std::nullopt;
            values.insert(int(v));
        } else {
            return std::nullopt;
        }
    }
    if (values.empty()) return std::nullopt;
    return std::vector<int>(values.begin(), values.end());
}

// The list must be in ascending order, or the binary search can miss a value that is there.
bool cronHas(const std::vector<int> &list, int value) { return std::binary_search(list.begin(), list.end(), value); }

QStringList cronSplit(const QString &text) {
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    return text.trimmed().split(ws, Qt::SkipEmptyParts);
}

QString pad2(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

std::optional<CronFields> parseCronExpression(const QString &text) {
    const QStringList parts = cronSplit(text);
    if (parts.size() != 5) return std::nullopt;
    std::vector<int> expanded[5];
    for (int i = 0; i < 5; ++i) {
        auto values = expandCronField(parts[i], i);
        if (!values) return std::nullopt;
        expanded[i] = std::move(*values);
    }
    // The lists go in by position, so the members of CronFields must stay in the order of the
    // text's fields.
    return CronFields{expanded[0], expanded[1], expanded[2], expanded[3], expanded[4]};
}

std::optional<QDateTime> computeNextCronRun(const CronFields &fields, const QDateTime &start) {
    const bool domAll = fields.dayOfMonth.size() == 31;
    const bool dowAll = fields.dayOfWeek.size() == 7;
    // Walk the local calendar as plain date, hour and minute; only the result becomes an
    // instant, so far-off years cost no time-zone lookups.
    const QDateTime local = start.toLocalTime();
    QDate date = local.date();
    int hour = local.time().hour();
    // The minute of the start itself is no candidate: from 10:05:30, as from 10:05:00, the first
    // one tried is 10:06.
    int minute = local.time().minute() + 1;
    if (minute == 60) {
        minute = 0;
        if (++hour == 24) {
            hour = 0;
            date = date.addDays(1);
        }
    }
    for (int step = 0; step < kCronMaxSteps; ++step) {
        if (!cronHas(fields.month, date.month())) {
            // Goes to the first before adding the month. From 31 January, adding a month directly
            // would land on the last day of February and miss the days before it.
            date = QDate(date.year(), date.month(), 1).addMonths(1);
            // Whenever a larger unit moves on, the smaller ones go back to zero; otherwise the
            // early hours and minutes of the new day would be skipped.
            hour = 0;
            minute = 0;
            continue;
        }
        const bool domOk = cronHas(fields.dayOfMonth, date.day());
        // Qt numbers Monday to Sunday 1 to 7; the remainder turns Sunday into 0 and leaves the
        // other days as they are.
        const bool dowOk = cronHas(fields.dayOfWeek, date.dayOfWeek() % 7);
        // With both day fields restricted, either match is enough: 0 0 13 * 5 runs on the 13th and
        // also on Fridays. If one field is full, only the other may decide, because a plain "or"
        // would then accept any day.
        bool dayOk;
        if (domAll && dowAll) dayOk = true;
        else if (dowAll) dayOk = domOk;
        else if (domAll) dayOk = dowOk;
        else dayOk = domOk || dowOk;
        if (!dayOk) {
            date = date.addDays(1);
            hour = 0;
            minute = 0;
            continue;
        }
        if (!cronHas(fields.hour, hour)) {
            if (++hour == 24) {
                hour = 0;
                date = date.addDays(1);
            }
            minute = 0;
            continue;
        }
        if (cronHas(fields.minute, minute)) return QDateTime(date, QTime(hour, minute), Qt::LocalTime);
        if (++minute == 60) {
            minute = 0;
            if (++hour == 24) {
                hour = 0;
                date = date.addDays(1);
            }
        }
    }
    return std::nullopt;
}

// An expression that does not parse and one for which no run is found both give no value, so the
// caller cannot tell them apart.
std::optional<qint64> nextCronRunMs(const QString &expression, qint64 startMs) {
    const auto fields = parseCronExpression(expression);
    if (!fields) return std::nullopt;
    const auto next = computeNextCronRun(*fields, QDateTime::fromMSecsSinceEpoch(startMs, Qt::LocalTime));
    if (!next) return std::nullopt;
    return next->toMSecsSinceEpoch();
}

namespace {

/// "9:05 AM" style text.
QString _fmt12(int hour, int minute) {
    // Hour 0 is shown as 12 AM and hour 12 as 12 PM, while 15 becomes 3 PM.
    const int shown = hour == 0 ? 12 : (hour <= 12 ? hour : hour - 12);
    return QStringLiteral("%1:%2 %3").arg(shown).arg(pad2(minute), hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

}  // namespace

QString cronToHuman(const QString &text) {
    const QStringList f = cronSplit(text);
    if (f.size() != 5) return text;
    static const QRegularExpression everyN(QStringLiteral("^\\*/(\\d+)$"));
    const auto isAll = [](const QString &s) { return s == u"*"; };
    const auto stepOf = [](const QString &s) -> std::optional<qint64> {
        auto m = everyN.match(s);
        if (!m.hasMatch() || !isAsciiDigits(m.captured(1))) return std::nullopt;
        return cronNumber(m.captured(1));
    };
    const bool restAll = isAll(f[2]) && isAll(f[3]) && isAll(f[4]);
    if (auto n = stepOf(f[0]); n && isAll(f[1]) && restAll)
        return *n == 1 ? QStringLiteral("Every minute") : QStringLiteral("Every %1 minutes").arg(*n);
    // A list, a range or a bare "*" in the minute field ends here with the text unchanged.
    if (!isAsciiDigits(f[0])) return text;
    const auto minuteValue = cronNumber(f[0]);
    if (!minuteValue) return text;
    const int m = int(*minuteValue);
    // 5 * * * * gives "Every hour at :05".
    if (isAll(f[1]) && restAll) return m == 0 ? QStringLiteral("Every hour") : QStringLiteral("Every hour at :") + pad2(m);
    if (auto n = stepOf(f[1]); n && restAll) {
        QString out = *n == 1 ? QStringLiteral("Every hour") : QStringLiteral("Every %1 hours").arg(*n);
        if (m != 0) out += QStringLiteral(" at :") + pad2(m);
        return out;
    }
    if (!isAsciiDigits(f[1])) return text;
    const auto hourValue = cronNumber(f[1]);
    if (!hourValue) return text;
    const int h = int(*hourValue);
    if (restAll) return QStringLiteral("Every day at ") + _fmt12(h, m);
    // A restricted day of month or month has no wording, so such a text falls through to the last
    // return.
    if (isAll(f[2]) && isAll(f[3])) {
        // Index 0 is Sunday, as in the parsed fields, and the remainder lets a 7 name Sunday too.
        static const char *const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
        if (f[4].size() == 1 && isAsciiDigits(f[4]))
            return QStringLiteral("Every %1 at ").arg(QLatin1String(days[f[4].toInt() % 7])) + _fmt12(h, m);
        if (f[4] == u"1-5") return QStringLiteral("Weekdays at ") + _fmt12(h, m);
    }
    return text;
}

}  // namespace tl
