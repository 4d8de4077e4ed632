#pragma once
// What pest incidents need of the care-log store: a pest-treatment log written for a tree when
// the pest is not in the dictionary.
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {
class GenericSyncService;
class LocalDatabase;
}  // namespace tl

namespace tl::orchard {

/// The care log an unmatched pest incident becomes (action "pest_treatment"): what the pest
/// tools need of the care-log store.
struct PestTreatmentLog {
    QString id;
    QString treeId;
    QString userId;
    std::optional<QString> notes;
    Json metrics = Json::object();
    QDateTime performedAt;
    QDateTime createdAt;
};
/// Stores the log and gives back the stored one.
using CreateCareLog = std::function<QCoro::Task<PestTreatmentLog>(PestTreatmentLog)>;
/// The care-log store's local-first write: the row lands in the local care logs, then its push
/// to `orchard_care_logs` starts without being awaited.
CreateCareLog localCareLogWriter(LocalDatabase *db, GenericSyncService *sync);

}  // namespace tl::orchard
