// The memory consolidation lock: one row per user saying when their memory was last
// consolidated and which device holds the right to consolidate now. Clients read the row and
// change it only through the three procedures, so two devices never consolidate at once and
// only the holder can finish or roll back its own run.
#include "store/backend_database.h"
#include "store/rest_query.h"
#include "tables/schema.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace tl::backend {
namespace {

const QString kLockTable = QStringLiteral("cc_memory_consolidation_lock");
/// A lock's lifetime in minutes is kept within these, so that its end is always a real time.
constexpr double kMinLockTtlMin = 1;
constexpr double kMaxLockTtlMin = 24 * 60;

RestError lockError(int status, const char *code, const QString &message) {
    return RestError{status, QString::fromLatin1(code), message, {}, {}};
}

std::optional<qint64> lockTimeMs(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    return parseTimeMSecs(fromStd(value.get<std::string>()));
}

Json lockTimeJson(std::optional<qint64> ms) { return ms ? Json(toStd(timestampFromMSecs(*ms))) : Json(); }

QString lockDevice(const Json &args) {
    const Json v = args.value("p_device", Json());
    return v.is_string() ? fromStd(v.get<std::string>()).trimmed() : QString();
}

std::optional<Json> lockRowOf(const ProcedureContext &ctx) {
    const TableSpec *table = ctx.rows.tables().find(kLockTable);
    return ctx.rows.find(*table, Json{{"user_id", toStd(ctx.caller.userId)}});
}

void writeLockRow(const ProcedureContext &ctx, const std::optional<Json> &previous, const Json &changes) {
    const TableSpec *table = ctx.rows.tables().find(kLockTable);
    Json merged = previous ? *previous : ctx.rows.withDefaults(*table, Json{{"user_id", toStd(ctx.caller.userId)}}, ctx.caller);
    for (auto it = changes.begin(); it != changes.end(); ++it) merged[it.key()] = it.value();
    const Json stored = ctx.rows.write(*table, std::move(merged), previous, false);
    ctx.rows.publish(RowChange{table->name, previous ? RowChange::Type::Update : RowChange::Type::Insert, stored,
                               previous.value_or(Json())});
}

/// Whether `device` holds the caller's lock now (an expired lock is held by nobody).
bool holdsLock(const std::optional<Json> &row, const QString &device, qint64 nowMs) {
    if (!row) return false;
    const Json holder = row->value("holder", Json());
    const std::optional<qint64> until = lockTimeMs(row->value("locked_until", Json()));
    return holder.is_string() && fromStd(holder.get<std::string>()) == device && until && *until > nowMs;
}

}  // namespace

void registerMemoryConsolidationLock(const Schema &schema) {
    TableSpec lock;
    lock.name = kLockTable;
    lock.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("holder"), ColumnType::Text},
        {QStringLiteral("locked_until"), ColumnType::Timestamp},
        {QStringLiteral("last_consolidated_at"), ColumnType::Timestamp},
    };
    lock.key = {QStringLiteral("user_id")};
    lock.ownerColumn = QStringLiteral("user_id");
    lock.timestamps = true;
    lock.read = ReadRule::Owner;
    lock.write = WriteRule::Nobody;  // only through the procedures below
    schema.tables.add(std::move(lock));

    // Acquires when nobody else holds a live lock and at least p_min_hours passed since the last
    // consolidation; the last time moves to now (other devices see the gate closed) and the
    // time before is answered as "prior". The lock lives p_ttl_min minutes, kept within a day.
    schema.procedures.add(QStringLiteral("acquire_consolidation_lock"), [](const ProcedureContext &ctx, const Json &args)
                                                                               -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return lockError(401, "42501", QStringLiteral("permission denied for function acquire_consolidation_lock"));
        const QString device = lockDevice(args);
        if (device.isEmpty()) return lockError(400, "22023", QStringLiteral("p_device is required"));
        const Json ttl = args.value("p_ttl_min", Json(60));
        const Json minHours = args.value("p_min_hours", Json(0));
        if (!ttl.is_number() || !std::isfinite(ttl.get<double>()) || ttl.get<double>() <= 0)
            return lockError(400, "22023", QStringLiteral("p_ttl_min must be positive"));
        const double ttlMin = std::clamp(ttl.get<double>(), kMinLockTtlMin, kMaxLockTtlMin);
        if (!minHours.is_number() || minHours.get<double>() < 0)
            return lockError(400, "22023", QStringLiteral("p_min_hours must not be negative"));

        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const std::optional<Json> row = lockRowOf(ctx);
        const std::optional<qint64> last = row ? lockTimeMs(row->value("last_consolidated_at", Json())) : std::nullopt;
        const Json refused{{"acquired", false}, {"prior", lockTimeJson(last)}};
        if (row) {
            const Json holder = row->value("holder", Json());
            const std::optional<qint64> until = lockTimeMs(row->value("locked_until", Json()));
            const bool heldByOther = holder.is_string() && !holder.get<std::string>().empty() &&
                                     fromStd(holder.get<std::string>()) != device && until && *until > now;
            if (heldByOther) return refused;
        }
        if (last && double(now - *last) < minHours.get<double>() * 3600.0 * 1000.0) return refused;
        writeLockRow(ctx, row,
                     Json{{"holder", toStd(device)},
                          {"locked_until", toStd(timestampFromMSecs(now + qint64(ttlMin * 60000.0)))},
                          {"last_consolidated_at", toStd(timestampFromMSecs(now))}});
        return Json{{"acquired", true}, {"prior", lockTimeJson(last)}};
    });

    // The holder's run finished: the last consolidation is now, and the lock is free.
    schema.procedures.add(QStringLiteral("finish_consolidation_lock"), [](const ProcedureContext &ctx, const Json &args)
                                                                              -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return lockError(401, "42501", QStringLiteral("permission denied for function finish_consolidation_lock"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const std::optional<Json> row = lockRowOf(ctx);
        if (!holdsLock(row, lockDevice(args), now)) return Json();
        writeLockRow(ctx, row, Json{{"holder", nullptr}, {"locked_until", nullptr}, {"last_consolidated_at", toStd(timestampFromMSecs(now))}});
        return Json();
    });

    // The holder's run failed or was stopped: the last consolidation goes back to p_prior.
    schema.procedures.add(QStringLiteral("rollback_consolidation_lock"), [](const ProcedureContext &ctx, const Json &args)
                                                                                -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return lockError(401, "42501", QStringLiteral("permission denied for function rollback_consolidation_lock"));
        const Json priorValue = args.value("p_prior", Json());
        const std::optional<qint64> prior = lockTimeMs(priorValue);
        if (!priorValue.is_null() && !prior)
            return lockError(400, "22007", QStringLiteral("p_prior must be an ISO 8601 time or null"));
        const std::optional<Json> row = lockRowOf(ctx);
        if (!holdsLock(row, lockDevice(args), QDateTime::currentMSecsSinceEpoch())) return Json();
        writeLockRow(ctx, row, Json{{"holder", nullptr}, {"locked_until", nullptr}, {"last_consolidated_at", lockTimeJson(prior)}});
        return Json();
    });
}

}  // namespace tl::backend
