#pragma once
// Recording a pest or disease incident on a tree: the pest-control feature's orchard_log_pest,
// and the routine it shares with tree registration's initial pest reports. A name found in the
// pest dictionary becomes a pest report; any other name becomes a pest-treatment care log that
// carries the name and the details, so the incident is never lost.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/care_log_repository.h"
#include "services/orchard/pest_repository.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

struct PestIncident {
    QString treeId;
    QString userId;
    QString pestName;
    std::optional<QDateTime> reportedAt{};  // none: now
    std::optional<int> severity{};          // none: 3; clamped to 1..5
    QStringList affectedParts{};
    PestOutcome outcome = PestOutcome::ongoing;
    std::optional<QString> notes{};
};

/// The incident's fields as a tool's arguments give them ("pest_name", "reported_at",
/// "severity", "affected_parts", "outcome", "notes"); the tree and user are left to the caller.
/// A "reported_at" that does not parse throws.
PestIncident pestIncidentFromArguments(const Json &arguments);
/// The first dictionary pest whose canonical, Chinese or English name contains the name, else
/// the first whose alias (ignoring case) contains it; none when nothing matches or the
/// dictionary cannot be read.
QCoro::Task<std::optional<PestEntity>> resolvePestByName(const PestRepository &pests, QString name);
/// Stores the incident as a pest report or, for a pest not in the dictionary, as a pest-treatment
/// care log in the care diary, and answers what was stored. A blank name throws
/// ToolArgumentError "pest_name is required".
QCoro::Task<Json> persistPestIncident(const PestRepository &pests, const CareLogRepository &careLogs, PestIncident incident);
/// "<name>（未匹配病虫害字典）", then "outcome=<label>" unless ongoing, then the notes, joined by " · ".
QString composePestFallbackNotes(const QString &name, const std::optional<QString> &notes, PestOutcome outcome);

struct LogPestReportDeps {
    std::shared_ptr<const PestRepository> pests;
    std::shared_ptr<const CareLogRepository> careLogs;
    /// An unknown or deleted tree gets nothing stored.
    std::shared_ptr<const TreeRepository> trees;
    std::function<std::optional<QString>()> currentUserId;
};
extern const OrchardToolSpec<LogPestReportDeps> kLogPestReportSpec;
using LogPestReportTool = DeclaredOrchardTool<LogPestReportDeps, kLogPestReportSpec>;

}  // namespace tl::orchard
