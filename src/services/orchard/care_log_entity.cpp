/*
 * Converts one care log between its record, JSON and stored-row forms, and compares and prints it.
 * The stored row is the JSON form with one key replaced, so a key added to toJson reaches the rows
 * as well, while both forms are read by the same parser.
 */
#include "services/orchard/care_log_entity.h"

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// nlohmann's plain json compares objects by content; the ordered form would also compare order.
bool sameContent(const Json &a, const Json &b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

}  // namespace

CareLogEntity CareLogEntity::fromJson(const Json &json) {
    using namespace json_fields;
    CareLogEntity log;
    log.id = requiredText(json, "id");
    log.treeId = requiredText(json, "tree_id");
    log.userId = requiredText(json, "user_id");
    log.actionType = careActionFromDbValue(requiredText(json, "action_type"));
    log.notes = optionalText(json, "notes");
    // An absent key or a JSON null skips this block and keeps the default empty object; an array
    // or a string is refused.
    if (const Json *metrics = present(json, "metrics")) {
        if (!metrics->is_object()) throw ArgumentError(QStringLiteral("metrics must be an object"));
        log.metrics = *metrics;
    }
    log.performedAt = requiredTime(json, "performed_at");
    log.createdAt = requiredTime(json, "created_at");
    return log;
}

// The field is public and could hold something other than an object; such a value is written as
// {}, which fromJson accepts again. Missing notes become a JSON null, so the key is still present.
Json CareLogEntity::toJson() const {
    return Json{{"id", id},
                {"tree_id", treeId},
                {"user_id", userId},
                {"action_type", careActionName(actionType)},
                {"notes", notes ? Json(*notes) : Json(nullptr)},
                {"metrics", metrics.is_object() ? metrics : Json::object()},
                {"performed_at", isoDateTimeText(performedAt)},
                {"created_at", isoDateTimeText(createdAt)}};
}

Json CareLogEntity::toRow() const {
    Json row = toJson();
    row["action_type"] = careActionDbValue(actionType);
    return row;
}

QString CareLogEntity::toString() const {
    return QStringLiteral("CareLogEntity(id: %1, treeId: %2, userId: %3, actionType: %4, notes: %5, metrics: %6, performedAt: %7, "
                          "createdAt: %8)")
        .arg(id, treeId, userId, tl::orchard::toString(actionType), notes.value_or(QStringLiteral("null")), fromStd(metrics.dump()),
             isoDateTimeText(performedAt), isoDateTimeText(createdAt));
}

// QDateTime compares instants, so 10:00 UTC equals 12:00 at UTC+2 although the zones differ.
bool CareLogEntity::operator==(const CareLogEntity &other) const {
    return id == other.id && treeId == other.treeId && userId == other.userId && actionType == other.actionType &&
           notes == other.notes && performedAt == other.performedAt && createdAt == other.createdAt &&
           sameContent(metrics, other.metrics);
}

}  // namespace tl::orchard
