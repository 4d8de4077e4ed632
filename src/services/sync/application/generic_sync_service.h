#pragma once
// Sync of the user's own generic backend tables (orchard records, schedules, episodes, cooking
// recipes, sticker favourites, projects and members). Writes are local-first: the caller writes
// its mirror row, then pushes; a push the backend cannot take now waits in the outbox and
// `drainPending` delivers it later, dropping writes that later local changes made obsolete. A
// deletion is queued before it is sent (`markDeleted` marks the row and queues it in one write)
// and leaves the outbox once the backend confirmed it; until then a pull does not bring the
// deleted row back.
// Pulls page through the user's rows by `user_seq` after the table's stored cursor. Tables
// of a feature the user switched off are neither pushed, drained nor pulled.
//
// The writes of one row leave one at a time: two on their way at once could reach the backend in
// either order, and it keeps the last to arrive. A write made while another of its row is on its
// way waits in the outbox and is sent once that one has its answer.
//
// A write the backend refuses for good (a constraint, a missing row) is logged and parked in
// the outbox under the kind "parked:" + its kind, with the reason, so it is neither retried
// forever nor lost.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"
#include "utils/json.h"

namespace tl {

class BackendClient;
class LocalDatabase;

enum class GenericPushResult { uploaded, queued, error };
QString toString(GenericPushResult result);

/// The outcome of a whole-domain pull: per table the rows applied (tables with none are left
/// out; the shared projects count under "__shared__"), or the first error.
struct GenericPullResult {
    std::optional<QString> error;
    QList<QPair<QString, int>> applied;

    static GenericPullResult ok(QList<QPair<QString, int>> applied) { return {std::nullopt, std::move(applied)}; }
    static GenericPullResult failed(QString message) { return {std::move(message), {}}; }
    int total() const;
    int countFor(const QString &table) const;
    QString toString() const;
};

class GenericSyncService : public QObject {
    Q_OBJECT
public:
    /// Rows asked for per page: as many as the backend answers at most. A first sync's pull of a
    /// large account is bounded by its round trips to the backend; half the pages made it about
    /// a fifth faster.
    static constexpr int pageSize = 1000;

    GenericSyncService(QString userId, LocalDatabase *db, BackendClient *client, QStringList tables,
                       std::function<bool()> episodesEnabled, std::function<QStringList()> enabledFeatureIds,
                       QObject *parent = nullptr);

    static const QStringList &defaultTables();
    /// defaultTables, then "orchard_trees", "orchard_care_logs", "g_photos".
    static const QStringList &allTables();
    /// The feature ids that switch a table on; none for tables without a gate.
    static std::optional<QStringList> featureGatesForTable(const QString &table);
    static QString opUpsert(const QString &table);
    static QString opDelete(const QString &table);
    /// The outbox kind of a write parked after a permanent refusal.
    static QString parkedKind(const QString &kind) { return QStringLiteral("parked:") + kind; }
    /// The backend's key of a user's synced rows, which upserts resolve conflicts on: ids are
    /// chosen by each user's devices (every user has a "default-sandbox"), so a row is its
    /// owner and its id.
    static QString ownedRowKey() { return QStringLiteral("user_id,id"); }

    const QString &userId() const { return _userId; }
    LocalDatabase *database() const { return _db; }
    const QStringList &tables() const { return _tables; }

    /// `row` must hold its id as text under "id".
    QCoro::Task<GenericPushResult> pushUpsert(Json row, QString table);
    /// Marks the local row deleted and queues its deletion in one write, so that a pulled page
    /// cannot land between the two and show the row again; answers the deletion's outbox entry,
    /// for pushDelete.
    QCoro::Task<qint64> markDeleted(QString id, QString table, QDateTime deletedAt = QDateTime::currentDateTimeUtc());
    /// Sends the deletion, queued first unless `queued` names the outbox entry markDeleted made; a
    /// sent or refused deletion leaves the queue.
    QCoro::Task<GenericPushResult> pushDelete(QString id, QString table, std::optional<qint64> queued = std::nullopt);
    /// Delivers the user's queued generic writes, oldest first; returns how many were removed.
    QCoro::Task<int> drainPending();

    /// One table's new rows (0 without a request when the table is switched off).
    QCoro::Task<int> pullTable(QString table);
    /// Every allowed table in order, then the shared projects. Never throws.
    QCoro::Task<GenericPullResult> pull();
    /// The projects of other owners the user is a member of, fetched whole.
    QCoro::Task<int> pullSharedProjects();

    /// The feature-gate test without the episodes rule.
    bool isFeatureEnabledForTable(const QString &table) const;
    /// The episodes rule and the feature gates together (push, drain and pull).
    bool isTableAllowed(const QString &table) const;

private:
    QCoro::Task<int> pullSingleTable(QString table);
    /// The answer, as the backend sent it, for the page of rows after `after`, from the `skip`th on.
    QCoro::Task<QByteArray> requestPage(QString table, qint64 after, int skip);
    /// A local row as a push leaves it: its entity JSON and whether it is soft-deleted.
    /// Writes a push's answer into the local row unless the row changed after the push left.
    QCoro::Task<void> keepAnswer(QString table, LocalRowState sent, Json stored);
    QCoro::Task<Json> sendUpsert(Json row, QString table);
    QCoro::Task<Json> sendDelete(QString id, QString table);
    /// Queues the write, replacing a queued one of the same kind and row; answers its outbox id.
    QCoro::Task<qint64> queue(QString kind, QString rowId, QString payload);
    PendingOpsCompanion outboxEntry(const QString &kind, const QString &rowId, const QString &payload) const;
    QCoro::Task<void> park(QString kind, QString rowId, QString payload, QString reason);
    QCoro::Task<bool> isStaleUpsert(QString table, QString rowId, Json payload);
    QCoro::Task<bool> isStaleDelete(QString table, QString rowId, QDateTime queuedAt);
    /// Sends one queued write unless another of its row is on its way; answers whether it left
    /// the outbox (sent, obsolete or parked).
    QCoro::Task<bool> deliverQueued(PendingOp op);
    /// Whether a write of the row is on its way; if so, notes that `kind` follows it in the outbox.
    bool followsOneOnItsWay(const QString &table, const QString &rowId, const QString &kind);
    /// Marks the row's write as on its way.
    void setOnItsWay(const QString &table, const QString &rowId);
    /// Ends the row's write; answers whether an upsert (bit 1) or a deletion (bit 2) followed it.
    int endOnItsWay(const QString &table, const QString &rowId);
    /// Sends the writes of the row queued while an earlier one was on its way, oldest first.
    QCoro::Task<void> sendFollowers(QString table, QString rowId);

    QString _userId;
    LocalDatabase *_db;
    BackendClient *_client;
    QStringList _tables;
    std::function<bool()> _episodesEnabled;
    std::function<QStringList()> _enabledFeatureIds;
    /// The rows with a write on its way ("table\nid"), each with what followed it (endOnItsWay).
    QHash<QString, int> _onTheirWay;
};

/// Whether a failed push may succeed later: a REST error whose code begins with "5" (or a
/// server status), an expired session, a time-out or rate limit, and every failure that is not
/// a REST error (no network, an unreadable answer, a local write).
bool isTransientPushError(const std::exception &error);

}  // namespace tl
