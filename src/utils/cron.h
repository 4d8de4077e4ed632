#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week) in local time:
// parsing, the next matching minute after an instant, and English text for the common shapes.
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace tl {

/// The expanded value sets, each sorted ascending without duplicates.
struct CronFields {
    std::vector<int> minute;
    std::vector<int> hour;
    std::vector<int> dayOfMonth;
    std::vector<int> month;
    std::vector<int> dayOfWeek;  // 0 is Sunday
    bool operator==(const CronFields &) const = default;
};

/// The fields of the expression, or none when it is not valid.
std::optional<CronFields> parseCronExpression(const QString &text);
/// The first matching local minute strictly after the minute of `start`, or none when the
/// search bound runs out (an expression that never matches).
std::optional<QDateTime> computeNextCronRun(const CronFields &fields, const QDateTime &start);
/// `computeNextCronRun` over epoch milliseconds; none for an invalid expression or no match.
std::optional<qint64> nextCronRunMs(const QString &expression, qint64 startMs);
/// English text for the recognised shapes, else the input unchanged.
QString cronToHuman(const QString &text);

}  // namespace tl
