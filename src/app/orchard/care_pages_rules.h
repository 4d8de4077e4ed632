#pragma once
// The rules of the care pages that are worth testing apart from their views: how the care diary
// falls into date groups, the one-line summary of a log's measured values, and the day labels of
// due dates.
#include <QDateTime>
#include <QList>
#include <QString>

#include "services/orchard/care_daily_tasks.h"
#include "services/orchard/care_log_entity.h"

namespace tl::orchard {

struct CareLogGroup {
    QString title;
    QList<CareLogEntity> logs;  // newest first
    bool operator==(const CareLogGroup &) const = default;
};

/// "今天", "昨天", "本周" (from Monday; later days too), then one group per earlier month,
/// newest month first ("2024 年 3 月"); empty groups are left out.
QList<CareLogGroup> groupCareLogs(const QList<CareLogEntity> &logs, const QDateTime &now);
/// The measured values of a log in one line: amount, soil mix, pot diameter, intensity, or else
/// the first two entries as key=value; parts joined by " · ".
QString formatCareMetrics(const Json &metrics);
/// Calendar days from now's local date to the time's local date.
qint64 calendarDaysBetween(const QDateTime &now, const QDateTime &time);
/// A proposal's due day: "今天", "明天", "N 天后", "N 周后", "N 月后".
QString proposalDayLabel(qint64 days);
/// A daily task's badge: "昨天"/"N 天前" when overdue, "今天", "明天"/"N 天后" when upcoming.
QString dueBadgeText(TaskBucket bucket, qint64 days);

}  // namespace tl::orchard
