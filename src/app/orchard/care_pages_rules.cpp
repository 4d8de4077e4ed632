/*
 * Sorts care logs into titled date groups and turns measured values and day counts into short
 * Chinese labels. The functions keep no state and take the current time as an argument, so the
 * same input gives the same result within one time zone. Day arithmetic works on local calendar
 * dates, not on elapsed hours. The day count from calendarDaysBetween is the kind of number that
 * proposalDayLabel puts into words.
 */
#include "app/orchard/care_pages_rules.h"

#include <QMap>

#include <algorithm>
#include <cmath>

namespace tl::orchard {
namespace {

// Two times on the same local date give equal results, so days can be compared with == and <.
QDateTime localMidnight(const QDateTime &time) { return QDateTime(time.toLocalTime().date(), QTime(0, 0)); }

void newestFirst(QList<CareLogEntity> &logs) {
    // Stable, so logs with the same time keep the order they came in.
    std::stable_sort(logs.begin(), logs.end(), [](const CareLogEntity &a, const CareLogEntity &b) { return a.performedAt > b.performedAt; });
}

// A JSON value in its plain text form: a text unchanged, anything else as JSON.
QString plain(const Json &value) { return value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump()); }

// Treats an absent key and a JSON null alike. The pointer leads into the object itself and is
// valid only as long as that object is unchanged.
const Json *valueOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A soil-mix fraction as a whole percentage; absent (or not a number) counts as 0.
QString percent(const Json &mix, const char *key) {
    const Json *value = valueOf(mix, key);
    const double fraction = value && value->is_number() ? value->get<double>() : 0;
    // Each share is rounded by itself, so three shares of 0.333 show as 33, 33 and 33 and need not
    // add up to 100.
    return QString::number(qRound64(fraction * 100));
}

}  // namespace

QList<CareLogGroup> groupCareLogs(const QList<CareLogEntity> &logs, const QDateTime &now) {
    const QDateTime today = localMidnight(now);
    const QDateTime yesterday = today.addDays(-1);
    // dayOfWeek runs from 1 for Monday to 7 for Sunday: on a Wednesday this goes back 3 - 1 = 2
    // days.
    const QDateTime weekStart = today.addDays(-(today.date().dayOfWeek() - 1));
    QList<CareLogEntity> todays, yesterdays, week, earlier;
    for (const CareLogEntity &log : logs) {
        const QDateTime day = localMidnight(log.performedAt);
        if (day == today) todays << log;
        else if (day == yesterday) yesterdays << log;
        else if (day < weekStart) earlier << log;
        else week << log;
    }
    QList<CareLogGroup> out;
    for (auto [title, list] : {std::pair(QStringLiteral("今天"), todays), std::pair(QStringLiteral("昨天"), yesterdays),
                               std::pair(QStringLiteral("本周"), week)}) {
        newestFirst(list);
        if (!list.isEmpty()) out << CareLogGroup{title, list};
    }
    // Sorting before the split is enough to keep each month newest first, since the loop appends
    // in this order.
    newestFirst(earlier);
    QMap<QString, QList<CareLogEntity>> byMonth;
    for (const CareLogEntity &log : earlier) {
        const QDate d = log.performedAt.toLocalTime().date();
        // The month is padded to two digits because the keys sort as text: unpadded, "2024-11"
        // would come before "2024-3".
        byMonth[QStringLiteral("%1-%2").arg(d.year()).arg(d.month(), 2, 10, QChar(u'0'))] << log;
    }
    // Keys sort as text, so the newest month is the last.
    const QStringList months = byMonth.keys();
    // toInt drops the padding again, so "2024-03" becomes "2024 年 3 月".
    for (auto key = months.crbegin(); key != months.crend(); ++key)
        out << CareLogGroup{key->section(u'-', 0, 0) + QStringLiteral(" 年 ") + QString::number(key->section(u'-', 1).toInt()) +
                                QStringLiteral(" 月"),
                            byMonth.value(*key)};
    return out;
}

QString formatCareMetrics(const Json &metrics) {
    if (!metrics.is_object() || metrics.empty()) return {};
    QStringList parts;
    // Millilitres win: when both amounts are present, the grams are not shown.
    if (const Json *ml = valueOf(metrics, "amount_ml")) parts << plain(*ml) + QStringLiteral(" ml");
    else if (const Json *g = valueOf(metrics, "amount_g")) parts << plain(*g) + QStringLiteral(" g");
    // A share missing from the mix still appears, as 0%.
    if (const Json *mix = valueOf(metrics, "soil_mix"); mix && mix->is_object())
        parts << QStringLiteral("有机 ") + percent(*mix, "organic") + QStringLiteral("% · 珍 ") + percent(*mix, "perlite") +
                     QStringLiteral("% · 土 ") + percent(*mix, "soil") + u'%';
    if (const Json *pot = valueOf(metrics, "pot_diameter_cm")) parts << QStringLiteral("盆径 ") + plain(*pot) + QStringLiteral(" cm");
    if (const Json *intensity = valueOf(metrics, "intensity")) parts << QStringLiteral("强度 ") + plain(*intensity);
    // Reached when no known key gave a part. Null values are not skipped here and read as
    // "key=null".
    if (parts.isEmpty()) {
        for (auto it = metrics.begin(); it != metrics.end() && parts.size() < 2; ++it)
            parts << fromStd(it.key()) + u'=' + plain(it.value());
    }
    return parts.join(QStringLiteral(" · "));
}

// 23:50 to 00:10 the next day counts as 1; an earlier date gives a negative number.
qint64 calendarDaysBetween(const QDateTime &now, const QDateTime &time) {
    return now.toLocalTime().date().daysTo(time.toLocalTime().date());
}

QString proposalDayLabel(qint64 days) {
    // Halves round away from zero.
    auto rounded = [](double value) { return QString::number(qint64(std::round(value))); };
    if (days < 1) return QStringLiteral("今天");
    if (days == 1) return QStringLiteral("明天");
    if (days < 7) return QString::number(days) + QStringLiteral(" 天后");
    // 10 days give 10 / 7 = 1.43, so "1 周后"; 11 days give 1.57, so "2 周后".
    if (days < 30) return rounded(days / 7.0) + QStringLiteral(" 周后");
    return rounded(days / 30.0) + QStringLiteral(" 月后");
}

QString dueBadgeText(TaskBucket bucket, qint64 days) {
    switch (bucket) {
    // Overdue days are negative and are negated for the text: -3 becomes "3 天前".
    case TaskBucket::overdue: return days == -1 ? QStringLiteral("昨天") : QString::number(-days) + QStringLiteral(" 天前");
    case TaskBucket::today: return QStringLiteral("今天");
    case TaskBucket::upcoming: return days == 1 ? QStringLiteral("明天") : QString::number(days) + QStringLiteral(" 天后");
    }
    return {};
}

}  // namespace tl::orchard
