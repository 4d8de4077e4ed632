#include "services/sync/application/generic_sync_service.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <cstring>
#include <deque>

#include "services/supabase/backend_client.h"
#include "services/supabase/backend_types.h"
#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/local_database.h"
#include "types/timestamp.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

/// How many pages of a table pull are converted at once, and how many converted ones wait at
/// most for the database worker.
constexpr size_t kPagesConverting = 2;
constexpr size_t kPagesQueued = 3;

/// A write resumed after its service has gone (its user signed out while the write waited for
/// the local database or the backend) ends there: the service it would go on with is freed.
void throwIfEnded(const QPointer<GenericSyncService> &service) {
    if (!service) throw StateError(QStringLiteral("The sync service ended while the write was on its way"));
}

const QList<QPair<QString, QString>> &genericFeatureGates() {
    static const QList<QPair<QString, QString>> gates = {
        {"orchard_pest_reports", "pest_control"},
        {"orchard_care_schedule_completions", "plant_care"},
        {"orchard_manual_care_tasks", "plant_care"},
        {"orchard_tree_recipe_selections", "plant_library"},
        {"orchard_tree_protocol_bundle_adoptions", "plant_library"},
        {"orchard_plant_groups", "plant_library"},
        {"orchard_user_species_submissions", "plant_library"},
        {"orchard_user_cultivar_submissions", "plant_library"},
        {"orchard_recipe_ratings", "plant_library"},
        {"orchard_recipe_favorites", "plant_library"},
        {"orchard_pest_treatment_ratings", "pest_control"},
        {"orchard_protocol_bundle_ratings", "plant_library"},
        {"orchard_protocol_bundle_favorites", "plant_library"},
        {"cooking_recipes", "cooking_recipes"},
        {"g_user_episodes", "general_episodes"},
        {"g_user_schedules", "schedules"},
        {"g_user_schedule_completions", "schedules"},
    };
    return gates;
}

/// The entity's modification time: "updated_at", else "mtime", as ISO-8601 text.
std::optional<Timestamp> genericEntityTime(const Json &entity) {
    if (!entity.is_object()) return std::nullopt;
    auto it = entity.find("updated_at");
    if (it == entity.end() || it->is_null()) it = entity.find("mtime");
    if (it == entity.end() || it->is_null()) return std::nullopt;
    const QString text = it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
    return Timestamp::parseIso8601(text);
}

QString genericNowIso() { return Timestamp::now().toIso8601(); }

/// A page's JSON array read without parsing it: how many rows it holds, the first and last rows'
/// texts and where the second row begins (-1 for a page of fewer than two rows).
struct PageOutline {
    int rows = 0;
    QByteArrayView first, last;
    qsizetype secondFrom = -1;
};

/// Where the string whose opening quote is at `from` - 1 ends (its closing quote), or -1. Most of a
/// page's bytes are inside strings: they are skipped to the next quote at once, which closes the
/// string unless an odd run of backslashes stands before it.
qsizetype stringEnd(const QByteArray &text, qsizetype from) {
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    for (const char *at = begin + from; at < end; ++at) {
        at = static_cast<const char *>(std::memchr(at, '"', size_t(end - at)));
        if (!at) return -1;
        qsizetype backslashes = 0;
        while (at - backslashes > begin + from && at[-1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return at - begin;
    }
    return -1;
}

/// None for a text that is not a closed JSON array.
std::optional<PageOutline> outlinePage(const QByteArray &text) {
    PageOutline out;
    int depth = 0;
    qsizetype rowFrom = -1;  // where the row being read began
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (depth == 0) {
            if (c != '[') return std::nullopt;
            depth = 1;
            continue;
        }
        if (depth == 1) {
            if (c == ',' || c == ']') {
                if (rowFrom >= 0) out.last = QByteArrayView(text).sliced(rowFrom, i - rowFrom);
                if (out.rows == 1 && rowFrom >= 0) out.first = out.last;
                rowFrom = -1;
                if (c == ']') return out;
                continue;
            }
            if (rowFrom < 0) {
                rowFrom = i;
                if (++out.rows == 2) out.secondFrom = i;
            }
        }
        if (c == '"') {
            i = stringEnd(text, i + 1);
            if (i < 0) return std::nullopt;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

/// A row's place in a table pull: its user_seq and its id.
struct PulledRowKey {
    qint64 seq = 0;
    Json id;
    bool operator==(const PulledRowKey &) const = default;
};

/// The key of one row of a page, read from the row's text alone.
PulledRowKey rowKeyOf(QByteArrayView rowText) {
    const std::optional<Json> row = parseJson(rowText.toByteArray());
    if (!row) throw BackendClient::invalidJsonAnswer();
    if (!row->is_object()) return {syncAsInt(Json()), Json()};
    return {syncAsInt(row->value("user_seq", Json())), row->value("id", Json())};
}

QString genericErrorText(const std::exception &e) {
    if (const auto *b = dynamic_cast<const BackendException *>(&e)) {
        const auto &err = b->error();
        return err.code.isEmpty() ? err.message : err.code + QStringLiteral(": ") + err.message;
    }
    return QString::fromUtf8(e.what());
}

}  // namespace

QString toString(GenericPushResult result) {
    switch (result) {
    case GenericPushResult::uploaded: return QStringLiteral("GenericPushResult.uploaded");
    case GenericPushResult::queued: return QStringLiteral("GenericPushResult.queued");
    case GenericPushResult::error: return QStringLiteral("GenericPushResult.error");
    }
    return {};
}

int GenericPullResult::total() const {
    int sum = 0;
    for (const auto &[table, n] : applied) sum += n;
    return sum;
}

int GenericPullResult::countFor(const QString &table) const {
    for (const auto &[t, n] : applied)
        if (t == table) return n;
    return 0;
}

QString GenericPullResult::toString() const {
    if (error) return QStringLiteral("GenericPullResult(error=") + *error + u')';
    QStringList parts;
    for (const auto &[t, n] : applied) parts << t + QStringLiteral(": ") + QString::number(n);
    return QStringLiteral("GenericPullResult(applied=%1 {%2})").arg(total()).arg(parts.join(QStringLiteral(", ")));
}

bool isTransientPushError(const std::exception &error) {
    const auto *b = dynamic_cast<const BackendException *>(&error);
    if (!b || b->error().status == 0) return true;
    const BackendError &e = b->error();
    if (e.code.startsWith(u'5')) return true;
    // A server failure without a code, an expired session, a time-out or a rate limit can pass.
    if (e.code.isEmpty() && e.status >= 500) return true;
    return e.status == 401 || e.status == 408 || e.status == 429;
}

GenericSyncService::GenericSyncService(QString userId, LocalDatabase *db, BackendClient *client, QStringList tables,
                                       std::function<bool()> episodesEnabled,
                                       std::function<QStringList()> enabledFeatureIds, QObject *parent)
    : QObject(parent), _userId(std::move(userId)), _db(db), _client(client), _tables(std::move(tables)),
      _episodesEnabled(std::move(episodesEnabled)), _enabledFeatureIds(std::move(enabledFeatureIds)) {}

const QStringList &GenericSyncService::defaultTables() {
    static const QStringList tables = [] {
        QStringList t{QStringLiteral("fc_chat_sticker_favorites"), QStringLiteral("projects"), QStringLiteral("project_members")};
        for (const auto &[table, feature] : genericFeatureGates()) t << table;
        return t;
    }();
    return tables;
}

const QStringList &GenericSyncService::allTables() {
    static const QStringList tables = defaultTables() + QStringList{QStringLiteral("orchard_trees"),
                                                                    QStringLiteral("orchard_care_logs"), QStringLiteral("g_photos")};
    return tables;
}

std::optional<QStringList> GenericSyncService::featureGatesForTable(const QString &table) {
    for (const auto &[t, feature] : genericFeatureGates())
        if (t == table) return QStringList{feature};
    return std::nullopt;
}

QString GenericSyncService::opUpsert(const QString &table) { return QStringLiteral("generic_upsert:") + table; }
QString GenericSyncService::opDelete(const QString &table) { return QStringLiteral("generic_delete:") + table; }

bool GenericSyncService::isFeatureEnabledForTable(const QString &table) const {
    const auto gates = featureGatesForTable(table);
    if (!gates || gates->isEmpty()) return true;
    const QStringList enabled = _enabledFeatureIds ? _enabledFeatureIds() : QStringList();
    for (const QString &f : *gates)
        if (enabled.contains(f)) return true;
    return false;
}

bool GenericSyncService::isTableAllowed(const QString &table) const {
    if (table == QLatin1String("g_user_episodes") && _episodesEnabled && !_episodesEnabled()) return false;
    return isFeatureEnabledForTable(table);
}

// ---- push ----------------------------------------------------------------------------------

QCoro::Task<void> GenericSyncService::keepAnswer(QString table, LocalRowState sent, Json stored) {
    // A local write made while the push was on its way (an edit, a delete) is newer than the
    // answer: keep it; its own push follows. Writing the answer would bring back a deleted row.
    auto write = sinkFor(table)->upsertRemote(*_db, std::move(stored), std::move(sent));
    co_await std::move(write);
}

QCoro::Task<Json> GenericSyncService::sendUpsert(Json row, QString table) {
    const QPointer<GenericSyncService> self(this);
    const QString id = row.contains("id") && row["id"].is_string() ? fromStd(row["id"].get<std::string>()) : QString();
    auto before = sinkFor(table)->readState(*_db, id);
    const LocalRowState sent = co_await std::move(before);
    throwIfEnded(self);
    auto request = _client->from(table).upsert(row, ownedRowKey()).select().single();
    Json stored = co_await std::move(request);
    throwIfEnded(self);
    auto keep = keepAnswer(table, sent, stored);
    co_await std::move(keep);
    co_return stored;
}

QCoro::Task<Json> GenericSyncService::sendDelete(QString id, QString table) {
    const QPointer<GenericSyncService> self(this);
    auto before = sinkFor(table)->readState(*_db, id);
    const LocalRowState sent = co_await std::move(before);
    throwIfEnded(self);
    auto request =
        _client->from(table).update(Json{{"deleted_at", toStd(genericNowIso())}}).eq("id", toStd(id)).eq("user_id", toStd(_userId)).select().single();
    Json stored = co_await std::move(request);
    throwIfEnded(self);
    auto keep = keepAnswer(table, sent, stored);
    co_await std::move(keep);
    co_return stored;
}

PendingOpsCompanion GenericSyncService::outboxEntry(const QString &kind, const QString &rowId, const QString &payload) const {
    return PendingOpsCompanion::insert(_userId, kind, rowId, payload, QDateTime::currentDateTimeUtc());
}

QCoro::Task<qint64> GenericSyncService::queue(QString kind, QString rowId, QString payload) {
    auto task = _db->enqueue(outboxEntry(kind, rowId, payload), true);
    co_return co_await std::move(task);
}

QCoro::Task<void> GenericSyncService::park(QString kind, QString rowId, QString payload, QString reason) {
    logLine(QStringLiteral("[sync/generic] %1 of %2 refused for good, parked: %3").arg(kind, rowId, reason));
    Json parked{{"reason", toStd(reason)}};
    auto decoded = parseJson(payload);
    parked["payload"] = decoded ? *decoded : Json(toStd(payload));
    auto task = _db->enqueue(
        PendingOpsCompanion::insert(_userId, parkedKind(kind), rowId, fromStd(parked.dump()), QDateTime::currentDateTimeUtc()),
        true);
    co_await std::move(task);
}

namespace {

constexpr int kUpsertFollowed = 1;
constexpr int kDeleteFollowed = 2;

QString onItsWayKey(const QString &table, const QString &rowId) { return table + u'\n' + rowId; }

}  // namespace

bool GenericSyncService::followsOneOnItsWay(const QString &table, const QString &rowId, const QString &kind) {
    const auto it = _onTheirWay.find(onItsWayKey(table, rowId));
    if (it == _onTheirWay.end()) return false;
    *it |= kind == opDelete(table) ? kDeleteFollowed : kUpsertFollowed;
    return true;
}

void GenericSyncService::setOnItsWay(const QString &table, const QString &rowId) { _onTheirWay.insert(onItsWayKey(table, rowId), 0); }

int GenericSyncService::endOnItsWay(const QString &table, const QString &rowId) { return _onTheirWay.take(onItsWayKey(table, rowId)); }

QCoro::Task<void> GenericSyncService::sendFollowers(QString table, QString rowId) {
    // The write before them has its answer, whoever waits for it; what cannot be sent now stays
    // in the outbox for the next drain.
    const QPointer<GenericSyncService> self(this);
    try {
        auto read = _db->readPendingForKinds(_userId, {opUpsert(table), opDelete(table)});
        const QList<PendingOp> ops = co_await std::move(read);
        for (const PendingOp &op : ops) {
            if (op.rowId != rowId) continue;
            throwIfEnded(self);
            auto deliver = deliverQueued(op);
            co_await std::move(deliver);
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[sync/generic] the writes queued behind %1 of %2 wait for the next drain: %3")
                    .arg(rowId, table, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<GenericPushResult> GenericSyncService::pushUpsert(Json row, QString table) {
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
        throw ArgumentError(QStringLiteral("pushUpsert: the row needs its id as text under \"id\""));
    const QString id = fromStd(row["id"].get<std::string>());
    const QString payload = fromStd(row.dump());
    const QPointer<GenericSyncService> self(this);
    if (!isTableAllowed(table) || followsOneOnItsWay(table, id, opUpsert(table))) {
        auto q = queue(opUpsert(table), id, payload);
        co_await std::move(q);
        co_return GenericPushResult::queued;
    }
    setOnItsWay(table, id);
    std::optional<QString> failure;
    bool permanent = false;
    try {
        auto send = sendUpsert(row, table);
        co_await std::move(send);
    } catch (const std::exception &e) {
        failure = genericErrorText(e);
        permanent = !isTransientPushError(e);
    }
    throwIfEnded(self);
    const int followers = endOnItsWay(table, id);
    if (!failure) {
        if (followers) {
            auto follow = sendFollowers(table, id);
            co_await std::move(follow);
        }
        co_return GenericPushResult::uploaded;
    }
    if (permanent) {
        auto p = park(opUpsert(table), id, payload, *failure);
        co_await std::move(p);
        co_return GenericPushResult::error;
    }
    // A newer upsert of the row queued meanwhile stands for this one; queueing this one would
    // put the older row in its place.
    if (!(followers & kUpsertFollowed)) {
        auto q = queue(opUpsert(table), id, payload);
        co_await std::move(q);
    }
    co_return GenericPushResult::queued;
}

QCoro::Task<qint64> GenericSyncService::markDeleted(QString id, QString table, QDateTime deletedAt) {
    auto marking = sinkFor(table)->markDeleted(*_db, id, deletedAt, outboxEntry(opDelete(table), id, QStringLiteral("{}")));
    co_return co_await std::move(marking);
}

QCoro::Task<GenericPushResult> GenericSyncService::pushDelete(QString id, QString table, std::optional<qint64> queued) {
    // The deletion waits in the outbox from the start, not only once a send failed: while it is
    // there, a pull keeps the row deleted against copies read before the backend took the
    // deletion, and it survives the application ending before the backend answered.
    const QPointer<GenericSyncService> self(this);
    if (!queued) {
        auto queueing = queue(opDelete(table), id, QStringLiteral("{}"));
        queued = co_await std::move(queueing);
        throwIfEnded(self);
    }
    const qint64 opId = *queued;
    if (!isTableAllowed(table) || followsOneOnItsWay(table, id, opDelete(table))) co_return GenericPushResult::queued;
    setOnItsWay(table, id);
    bool sent = false;
    std::optional<QString> permanent;
    try {
        auto send = sendDelete(id, table);
        co_await std::move(send);
        sent = true;
    } catch (const std::exception &e) {
        if (!isTransientPushError(e)) permanent = genericErrorText(e);
    }
    throwIfEnded(self);
    const int followers = endOnItsWay(table, id);
    if (sent || permanent) {
        auto done = _db->deletePending(opId);
        co_await std::move(done);
        throwIfEnded(self);
    }
    if (sent && followers) {
        auto follow = sendFollowers(table, id);
        co_await std::move(follow);
    }
    if (sent) co_return GenericPushResult::uploaded;
    if (permanent) {
        auto p = park(opDelete(table), id, QStringLiteral("{}"), *permanent);
        co_await std::move(p);
        co_return GenericPushResult::error;
    }
    co_return GenericPushResult::queued;
}

// ---- drain ---------------------------------------------------------------------------------

QCoro::Task<bool> GenericSyncService::isStaleUpsert(QString table, QString rowId, Json payload) {
    auto read = sinkFor(table)->readState(*_db, rowId);
    const LocalRowState local = co_await std::move(read);
    if (!local.json) co_return false;
    if (local.deleted) co_return true;
    const auto localEntity = parseJson(*local.json);
    const auto localTime = localEntity ? genericEntityTime(*localEntity) : std::nullopt;
    const auto payloadTime = genericEntityTime(payload);
    co_return localTime && payloadTime && *localTime > *payloadTime;
}

QCoro::Task<bool> GenericSyncService::isStaleDelete(QString table, QString rowId, QDateTime queuedAt) {
    auto read = sinkFor(table)->readState(*_db, rowId);
    const LocalRowState local = co_await std::move(read);
    if (!local.json) co_return false;
    const auto localEntity = parseJson(*local.json);
    const auto localTime = localEntity ? genericEntityTime(*localEntity) : std::nullopt;
    if (!localTime) co_return false;
    // The outbox keeps its times to the second: a row last changed within the second its deletion
    // was queued in was changed before the deletion, which must not be dropped unsent for it.
    co_return localTime->msecsSinceEpoch() / 1000 > queuedAt.toSecsSinceEpoch();
}

QCoro::Task<bool> GenericSyncService::deliverQueued(PendingOp op) {
    const QStringList parts = op.kind.split(u':');
    if (parts.size() != 2) co_return false;
    const QString &action = parts[0];
    const QString &table = parts[1];
    const bool upsert = action == QLatin1String("generic_upsert");
    if (!upsert && action != QLatin1String("generic_delete")) co_return false;
    const QPointer<GenericSyncService> self(this);
    if (!isTableAllowed(table) || followsOneOnItsWay(table, op.rowId, op.kind)) co_return false;
    setOnItsWay(table, op.rowId);
    std::optional<QString> failure;
    bool permanent = false;
    try {
        if (upsert) {
            const auto payload = parseJson(op.payloadJson);
            if (!payload || !payload->is_object()) throw SyncFormatError(QStringLiteral("queued payload is not a JSON object"));
            auto stale = isStaleUpsert(table, op.rowId, *payload);
            const bool obsolete = co_await std::move(stale);
            throwIfEnded(self);
            if (!obsolete) {
                auto send = sendUpsert(*payload, table);
                co_await std::move(send);
            }
        } else {
            auto stale = isStaleDelete(table, op.rowId, op.queuedAt);
            const bool obsolete = co_await std::move(stale);
            throwIfEnded(self);
            if (!obsolete) {
                auto send = sendDelete(op.rowId, table);
                co_await std::move(send);
            }
        }
    } catch (const std::exception &e) {
        failure = genericErrorText(e);
        permanent = !isTransientPushError(e);
    }
    throwIfEnded(self);
    const int followers = endOnItsWay(table, op.rowId);
    if (failure && !permanent) {
        auto bump = _db->bumpAttempts(op.id);
        co_await std::move(bump);
        co_return false;
    }
    if (failure) {
        auto p = park(op.kind, op.rowId, op.payloadJson, *failure);
        co_await std::move(p);
        throwIfEnded(self);
    }
    auto del = _db->deletePending(op.id);
    co_await std::move(del);
    if (followers) {
        throwIfEnded(self);
        auto follow = sendFollowers(table, op.rowId);
        co_await std::move(follow);
    }
    co_return !failure;
}

QCoro::Task<int> GenericSyncService::drainPending() {
    const QPointer<GenericSyncService> self(this);
    auto read = _db->readPendingKindPrefix(_userId);
    const QList<PendingOp> ops = co_await std::move(read);
    int count = 0;
    for (const PendingOp &op : ops) {
        throwIfEnded(self);
        auto deliver = deliverQueued(op);
        if (co_await std::move(deliver)) ++count;
    }
    co_return count;
}

// ---- pull ----------------------------------------------------------------------------------

QCoro::Task<int> GenericSyncService::pullTable(QString table) {
    if (!isTableAllowed(table)) co_return 0;
    auto task = pullSingleTable(table);
    co_return co_await std::move(task);
}

QCoro::Task<QByteArray> GenericSyncService::requestPage(QString table, qint64 after, int skip) {
    _db->throwIfClosed();  // signed out meanwhile: the client may speak for the next user now
    QueryBuilder query = _client->from(table);
    query.select(QStringLiteral("*"))
        .eq("user_id", toStd(_userId))
        .gt("user_seq", after)
        .order(QStringLiteral("user_seq"), true, false)
        .limit(pageSize);
    if (skip > 0) query.offset(skip);
    auto request = query.executeText();
    co_return co_await std::move(request);
}

namespace {

/// A pulled page on its way to the database worker: converted on a worker, then queued for
/// writing once every page before it has been queued.
struct PulledPage {
    SyncCursorsCompanion after;  // the table's cursor once the page is stored
    int rows = 0;
    std::optional<SyncTableSink::PageWrite> write;
    std::exception_ptr error;
    bool converted = false;
};

/// Waits for the page's conversion, then lets `release` queue what is converted, in order.
QCoro::Task<void> convertPulledPage(QCoro::Task<SyncTableSink::PageWrite> converting, std::shared_ptr<PulledPage> page,
                                    std::function<void()> release) {
    try {
        page->write = co_await std::move(converting);
    } catch (...) {
        page->error = std::current_exception();
    }
    page->converted = true;
    release();
}

}  // namespace

QCoro::Task<int> GenericSyncService::pullSingleTable(QString table) {
    auto sink = sinkFor(table);
    int total = 0;
    auto readCursor = _db->readCursor(_userId, table);
    const qint64 cursor = co_await std::move(readCursor);
    // While a page's answer is on its way and read, the page after it is asked for already: by
    // its place (the rows after the last stored row, skipping those of the page on its way, less
    // one). Its first row is then the last row of the page before, and that proves it holds
    // exactly the rows after that one, as a page asked for after it would. When it is not (rows
    // changed between the two requests and moved to the end), it is thrown away and the page is
    // asked for again after that row. A page with fewer rows than asked for (the backend bounds
    // an answer's bytes as well as its rows) is followed only by a page asked for after its last
    // row, and only an empty one ends the pull. Two pages are on their way at most; pages ahead
    // are asked for only once a full page came, so a table already up to date costs one request.
    // The last row's key is read from the page's text, and the page is parsed and converted on a
    // worker. A converted page is queued for the database worker as soon as the pages before it
    // are, behind the writes still running, so that the worker goes from page to page without
    // waiting for this loop; the writes share a chain, which keeps a page from being stored after
    // one before it failed, and no page is queued after one whose conversion failed. The pages
    // and their cursors land in order, and a pull cut anywhere resumes after the last stored page.
    struct Asked {
        QCoro::Task<QByteArray> answer;
        int skip = 0;
        bool dropped = false;  // asked for on a guess that failed: awaited and thrown away
    };
    std::deque<Asked> asked;  // in the order of their pages; dropped ones first
    const auto ask = [&](qint64 after, int skip) { asked.push_back(Asked{requestPage(table, after, skip), skip}); };
    const auto dropAsked = [&] {
        for (Asked &a : asked) a.dropped = true;
    };
    PulledRowKey lastTaken{cursor, Json()};  // the last row of the pages taken so far
    ask(cursor, 0);
    const auto chain = std::make_shared<LocalDatabase::PageChain>();
    struct Writing {
        QCoro::Task<void> task;
        int rows = 0;
    };
    std::deque<std::shared_ptr<PulledPage>> converting;  // oldest first, until queued
    std::deque<QCoro::Task<void>> conversions;           // of the pages in `converting`, oldest first
    std::deque<Writing> writing;                         // oldest first
    std::exception_ptr failure;
    bool stopped = false;  // after a failure nothing more is queued
    const std::function<void()> release = [&] {
        while (!converting.empty() && converting.front()->converted) {
            const std::shared_ptr<PulledPage> page = converting.front();
            converting.pop_front();
            if (stopped) continue;
            if (page->error) {
                failure = page->error;
                stopped = true;
                continue;
            }
            writing.push_back(Writing{(*page->write)(*_db, std::move(page->after), chain), page->rows});
        }
    };
    try {
        while (!asked.empty() || !conversions.empty() || !writing.empty()) {
            if (failure) std::rethrow_exception(failure);
            if (!asked.empty()) {
                Asked page = std::move(asked.front());
                asked.pop_front();
                if (page.dropped) {
                    try {
                        co_await std::move(page.answer);
                    } catch (...) {
                    }
                    continue;
                }
                QByteArray text = co_await std::move(page.answer);
                const std::optional<PageOutline> outline = outlinePage(text);
                // An answer that is no array holds no rows; one that is no JSON fails the pull.
                if (!outline && !text.trimmed().isEmpty() && !parseJson(text)) throw BackendClient::invalidJsonAnswer();
                const int rows = outline ? outline->rows : 0;
                if (page.skip > 0 && (rows == 0 || rowKeyOf(outline->first) != lastTaken)) {
                    dropAsked();
                    ask(lastTaken.seq, 0);
                    continue;
                }
                const int fresh = rows - (page.skip > 0 ? 1 : 0);
                const PulledRowKey last = fresh > 0 ? rowKeyOf(outline->last) : lastTaken;
                // A page that does not move past the last row taken would be asked for again.
                if (last.seq <= lastTaken.seq) {
                    dropAsked();
                    if (page.skip > 0) ask(lastTaken.seq, 0);  // only the row before: cut or the end
                } else if (rows < pageSize) {
                    dropAsked();  // asked for behind a full page
                    ask(last.seq, 0);
                } else {
                    if (asked.empty()) ask(last.seq, 0);
                    // The page after the one on its way, which holds `pageSize` rows after this
                    // page's last row, or that row and one row fewer.
                    ask(last.seq, pageSize - (asked.back().skip > 0 ? 2 : 1));
                }
                if (fresh > 0) {
                    lastTaken = last;
                    if (page.skip > 0) text.replace(0, outline->secondFrom, "[");  // the row before is stored
                    auto pulled = std::make_shared<PulledPage>();
                    pulled->after = SyncCursorsCompanion::insert(_userId, table);
                    pulled->after.cursor = last.seq;
                    pulled->rows = fresh;
                    converting.push_back(pulled);  // before its conversion can end and release it
                    conversions.push_back(convertPulledPage(sink->convertPage(std::move(text)), pulled, release));
                }
            }
            // While pages are still to come, a few are converted at once (a page takes longer to
            // convert than to arrive) and a few converted ones wait for the worker (enough to keep
            // it busy; more would only hold memory); at the end every one is awaited.
            while (conversions.size() > (!asked.empty() ? kPagesConverting : 0)) {
                QCoro::Task<void> oldest = std::move(conversions.front());
                conversions.pop_front();
                co_await std::move(oldest);
            }
            if (failure) std::rethrow_exception(failure);
            while (writing.size() > (!asked.empty() || !conversions.empty() ? kPagesQueued : 0)) {
                QCoro::Task<void> oldest = std::move(writing.front().task);
                const int written = writing.front().rows;
                writing.pop_front();
                co_await std::move(oldest);
                total += written;
            }
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        // What is still under way ends before the failure is passed on: the writes already
        // queued land or fail in order (none after a failed one), and the pages converted or
        // asked for ahead are not written; the next pull asks for them again after the stored
        // cursor.
        stopped = true;
        while (!conversions.empty()) {
            QCoro::Task<void> oldest = std::move(conversions.front());
            conversions.pop_front();
            co_await std::move(oldest);  // never throws
        }
        while (!writing.empty()) {
            QCoro::Task<void> oldest = std::move(writing.front().task);
            writing.pop_front();
            try {
                co_await std::move(oldest);
            } catch (...) {
            }
        }
        while (!asked.empty()) {
            QCoro::Task<QByteArray> answer = std::move(asked.front().answer);
            asked.pop_front();
            try {
                co_await std::move(answer);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    co_return total;
}

QCoro::Task<GenericPullResult> GenericSyncService::pull() {
    QList<QPair<QString, int>> applied;
    try {
        // One table after another: with several at once the pages kept the database worker
        // busy without a pause, and a first sync's conversation list, whose summaries wait for
        // the statement running there, came up later; the whole pull was no faster.
        for (const QString &table : _tables) {
            if (!isTableAllowed(table)) continue;
            auto task = pullSingleTable(table);
            const int n = co_await std::move(task);
            if (n > 0) applied.append({table, n});
        }
        auto shared = pullSharedProjects();
        const int n = co_await std::move(shared);
        if (n > 0) applied.append({QStringLiteral("__shared__"), n});
    } catch (const std::exception &e) {
        co_return GenericPullResult::failed(genericErrorText(e));
    }
    co_return GenericPullResult::ok(std::move(applied));
}

QCoro::Task<int> GenericSyncService::pullSharedProjects() {
    auto list = _db->listGenericRows(QStringLiteral("project_members"), _userId);
    const QList<LocalGenericRow> members = co_await std::move(list);
    QStringList owners;
    QHash<QString, QStringList> projectsByOwner;
    for (const LocalGenericRow &m : members) {
        const auto entity = parseJson(m.entityJson);
        if (!entity || !entity->is_object()) continue;
        const Json owner = entity->value("owner_id", Json());
        const Json project = entity->value("project_id", Json());
        if (!owner.is_string() || !project.is_string()) continue;
        if (entity->value("accepted_at", Json()).is_null()) continue;  // an invitation gives nothing yet
        const QString ownerId = fromStd(owner.get<std::string>());
        const QString projectId = fromStd(project.get<std::string>());
        if (ownerId.isEmpty() || ownerId == _userId || projectId.isEmpty()) continue;
        if (!projectsByOwner.contains(ownerId)) owners << ownerId;
        QStringList &ids = projectsByOwner[ownerId];
        if (!ids.contains(projectId)) ids << projectId;
    }
    int total = 0;
    auto sink = sinkFor(QStringLiteral("projects"));
    for (const QString &owner : owners) {
        Json ids = Json::array();
        for (const QString &id : projectsByOwner.value(owner)) ids.push_back(toStd(id));
        // The ids come from rows other users wrote: the builder quotes each one.
        auto request = _client->from(QStringLiteral("projects"))
                           .select(QStringLiteral("*"))
                           .eq("user_id", toStd(owner))
                           .eq("kind", "user")
                           .in("id", ids)
                           .execute();
        const Json rows = co_await std::move(request);
        if (!rows.is_array() || rows.empty()) continue;
        // The mirror keys rows by id: another user's project never takes the place of the
        // user's own project of the same id.
        std::vector<Json> list;
        for (const Json &row : rows) {
            auto mirrored = _db->getGenericRow(fromStd(row.value("id", std::string())), QStringLiteral("projects"));
            const std::optional<LocalGenericRow> existing = co_await std::move(mirrored);
            if (!existing || existing->userId != _userId) list.push_back(row);
        }
        if (list.empty()) continue;
        const int n = int(list.size());
        auto write = sink->writePage(*_db, std::move(list));
        co_await std::move(write);
        total += n;
    }
    co_return total;
}

}  // namespace tl
