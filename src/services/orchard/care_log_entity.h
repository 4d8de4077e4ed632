#pragma once
// One care action carried out on one tree (watering, pruning, an inspection …), as the care
// diary, the daily task list and the orchard's tools share it. Stored rows carry the action as
// its database text ("pest_treatment"); the record's own JSON form carries its name
// ("pestTreatment"). Times keep their own zone: UTC ends in "Z", local time has no designator.
#include <QDateTime>
#include <QString>

#include <optional>

#include "services/orchard/tree_entity.h"
#include "utils/json.h"

namespace tl::orchard {

struct CareLogEntity {
    QString id;
    QString treeId;
    QString userId;
    CareActionType actionType = CareActionType::water;
    std::optional<QString> notes;
    /// Always an object; measured values keyed by name.
    Json metrics = Json::object();
    QDateTime performedAt;
    QDateTime createdAt;

    /// Reads either form of the action. Throws ArgumentError on a missing required key, a value
    /// of the wrong kind or an unknown action; a missing or null "metrics" is an empty object.
    static CareLogEntity fromJson(const Json &json);
    /// The record's form: every key, the action as its name.
    Json toJson() const;
    /// The stored form (local rows and `orchard_care_logs`): the action as its database text.
    Json toRow() const;
    /// "CareLogEntity(id: …, treeId: …, …)".
    QString toString() const;
    /// Metrics compare by content, whatever the order of their keys.
    bool operator==(const CareLogEntity &other) const;
};

}  // namespace tl::orchard
