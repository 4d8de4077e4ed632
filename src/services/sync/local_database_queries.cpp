// LocalDatabase: the mirrored entity tables, dictionaries and the friend chat rows.
#include "services/sync/local_database.h"

#include <QSet>

#include "services/state/state_staleness_tracker.h"
#include "services/sync/local_database_tables_p.h"

namespace tl {

using namespace localdb;

namespace {

const QString kGenericRowsTable = QStringLiteral("local_generic_rows");
const QString kTreesTable = QStringLiteral("local_trees");
const QString kCareLogsTable = QStringLiteral("local_care_logs");
const QString kPhotosTable = QStringLiteral("local_photos");
const QString kDictionaryTable = QStringLiteral("local_dictionary_rows");
const QString kFriendshipsTable = QStringLiteral("local_friendships");
const QString kFriendMessagesTable = QStringLiteral("local_friend_messages");

/// The query of the row with that id, of a table keyed by "id" alone.
template <class Row>
std::function<std::optional<Row>(SQLite::Database &)> rowWithId(QString id) {
    return firstRowWhere<Row>(QStringLiteral("WHERE \"id\" = ?"), std::move(id));
}

/// The soft-delete mark of the row with that id, of a table keyed by "id" alone.
template <class Row>
std::function<void(SQLite::Database &)> markDeletedWithId(QString id, QDateTime deletedAt) {
    return [id = std::move(id), deletedAt = std::move(deletedAt)](SQLite::Database &db) {
        const QString table = sqlQuoted(TableTraits<Row>::def().name);
        execLocal(db, (QStringLiteral("UPDATE ") + table + QStringLiteral(" SET \"deleted_at\" = ? WHERE \"id\" = ?")).toStdString(),
                  deletedAt, id);
    };
}

std::string statementText(const QString &text) { return text.toStdString(); }

const QString kFriendshipKey = QStringLiteral("WHERE \"user_id\" = ? AND \"friend_id\" = ?");

// The order of a friend conversation: the backend's rows by the backend's time, then the user's
// messages the backend has not taken yet (sending or failed) in the order they were written here,
// never by this device's clock.
const QString kFriendConversationOrder = QStringLiteral(
    " ORDER BY \"user_seq\" < 0 ASC, CASE WHEN \"user_seq\" < 0 THEN \"rowid\" END ASC, \"created_at\" ASC, \"user_seq\" ASC, "
    "\"id\" ASC");

}  // namespace

// ---- mirrored rows -------------------------------------------------------------------------------

namespace {
/// Runs `SELECT columns` on the stored row with the companion's key; `onRow` gets the stepped
/// statement when that row exists.
template <class Companion>
std::string storedRowSql(const QString &columns) {
    const TableDef &def = TableTraits<Companion>::def();
    QStringList keys;
    for (const QString &key : def.primaryKey) keys << sqlQuoted(key) + QStringLiteral(" = ?");
    return statementText(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + sqlQuoted(def.name) +
                         QStringLiteral(" WHERE ") + keys.join(QStringLiteral(" AND ")));
}

template <class Companion, class OnRow>
void withStoredRow(SQLite::Statement &s, const Companion &row, OnRow onRow) {
    const TableDef &def = TableTraits<Companion>::def();
    int index = 1;
    for (const QString &key : def.primaryKey)
        TableTraits<Companion>::each(row, [&](const ColumnSpec &column, const auto &slot) {
            if (key == QLatin1String(column.name) && slot.present()) bindColumnValue(s, index++, slot.value());
        });
    if (s.executeStep()) onRow(s);
    s.reset();
}

template <class Companion, class OnRow>
void withStoredRow(SQLite::Database &db, const Companion &row, const QString &columns, OnRow onRow) {
    SQLite::Statement s(db, storedRowSql<Companion>(columns));
    withStoredRow(s, row, onRow);
}

/// True when the companion's row (found by its key) is in `expected` state.
template <class Companion>
bool localRowIs(SQLite::Database &db, const Companion &row, const LocalRowState &expected) {
    LocalRowState now;
    withStoredRow(db, row, QStringLiteral("\"entity_json\", \"deleted_at\" IS NOT NULL"), [&](SQLite::Statement &s) {
        now.json = QString::fromStdString(s.getColumn(0).getString());
        now.deleted = s.getColumn(1).getInt() != 0;
    });
    return now == expected;
}

/// The key of a companion's row as one text (its primary-key columns, all text).
template <class Companion>
QString storedRowKey(const Companion &row) {
    const TableDef &def = TableTraits<Companion>::def();
    QString key;
    for (const QString &column : def.primaryKey)
        TableTraits<Companion>::each(row, [&](const ColumnSpec &spec, const auto &slot) {
            if constexpr (std::is_same_v<std::decay_t<decltype(slot.value())>, QString>)
                if (column == QLatin1String(spec.name) && slot.present()) {
                    key += slot.value();
                    key += QChar(0);
                }
        });
    return key;
}

/// What a pulled copy meets of a stored row: its version (a nullable column in some tables,
/// required in others) and whether it is soft-deleted.
struct StoredVersion {
    std::optional<qint64> version;
    bool deleted = false;
};

/// The stored versions of the rows of a slice, read in one statement. Each key column is
/// matched against the values the slice holds of it (an IN list per column, which the primary
/// key's index serves; a list of whole keys would scan the table): rows beyond the slice's
/// keys may come back, and are found by no key of the slice.
template <class Companion>
QHash<QString, StoredVersion> storedVersions(LocalStatementCache &cache, const QList<Companion> &rows) {
    const TableDef &def = TableTraits<Companion>::def();
    constexpr bool softDeletes = requires(const Companion &c) { c.deletedAt; };
    std::vector<QStringList> values(size_t(def.primaryKey.size()));
    std::vector<QSet<QString>> seen(values.size());
    // Sized for the slice up front: growing these row by row cost the page's writer more than
    // the look-up itself.
    for (size_t k = 0; k < values.size(); ++k) {
        values[k].reserve(rows.size());
        seen[k].reserve(rows.size());
    }
    for (const Companion &row : rows)
        for (size_t k = 0; k < values.size(); ++k)
            TableTraits<Companion>::each(row, [&](const ColumnSpec &column, const auto &slot) {
                if constexpr (std::is_same_v<std::decay_t<decltype(slot.value())>, QString>)
                    if (slot.present() && def.primaryKey[qsizetype(k)] == QLatin1String(column.name) && !seen[k].contains(slot.value())) {
                        seen[k].insert(slot.value());
                        values[k] << slot.value();
                    }
            });
    QStringList keys, filters;
    for (size_t k = 0; k < values.size(); ++k) {
        keys << sqlQuoted(def.primaryKey[qsizetype(k)]);
        filters << keys.back() + QStringLiteral(" IN (") + sqlPlaceholders(values[k].size()) + u')';
    }
    const QString sql = QStringLiteral("SELECT ") + keys.join(QStringLiteral(", ")) + QStringLiteral(", \"user_seq\", ") +
                        (softDeletes ? QStringLiteral("\"deleted_at\" IS NOT NULL") : QStringLiteral("0")) +
                        QStringLiteral(" FROM ") + sqlQuoted(def.name) + QStringLiteral(" WHERE ") +
                        filters.join(QStringLiteral(" AND "));
    SQLite::Statement &s = cache.statement(sql.toStdString());
    int index = 1;
    for (const QStringList &column : values) {
        bindParamList(s, index, column);
        index += int(column.size());
    }
    QHash<QString, StoredVersion> stored;
    stored.reserve(rows.size());  // the writer adds each row it writes (see replaceRowsJob)
    const int keyCount = int(keys.size());
    while (s.executeStep()) {
        QString key;
        for (int i = 0; i < keyCount; ++i) key += QString::fromUtf8(s.getColumn(i).getText()) + QChar(0);
        StoredVersion &v = stored[key];
        if (!s.getColumn(keyCount).isNull()) v.version = s.getColumn(keyCount).getInt64();
        v.deleted = s.getColumn(keyCount + 1).getInt() != 0;
    }
    s.reset();
    return stored;
}

/// Whether the user's deletion of that row waits in the outbox under `kind`: made here and not
/// yet confirmed by the backend.
bool deletionWaits(LocalStatementCache &cache, const QString &userId, const QString &kind, const QString &rowId) {
    SQLite::Statement &s =
        cache.statement("SELECT 1 FROM \"pending_ops\" WHERE \"user_id\" = ? AND \"kind\" = ? AND \"row_id\" = ? LIMIT 1");
    bindParams(s, userId, kind, rowId);
    const bool waits = s.executeStep();
    s.reset();
    return waits;
}

/// True when the stored row must stay as it is against a pulled copy. It may carry a local
/// change (an edit, a delete) that is not pushed yet, which an older copy must not undo: the
/// stored row already holds the pulled version or a newer one, or it is a row the backend has
/// never confirmed to this device (no version yet) that was deleted here. A pull that reads the
/// row's creation just before a local delete would otherwise bring the deleted row back until
/// the delete's own version arrived.
///
/// A row deleted here whose deletion still waits in the outbox under `deleteKind` is kept
/// against a live copy of any version: every such copy was read before the deletion reached the
/// backend (which takes a deletion over the changes made before it, another device's edit
/// among them), so showing it would only bring the row back until the deletion's own version
/// came down. Once the deletion is confirmed it leaves the outbox and a later copy, a
/// re-creation of the same key, is taken as usual.
template <class Companion>
bool storedRowWins(LocalStatementCache &cache, const std::optional<StoredVersion> &stored, const Companion &pulled,
                   const QString &deleteKind) {
    if (!stored) return false;
    std::optional<qint64> version;
    if (pulled.userSeq.present()) version = pulled.userSeq.value();
    constexpr bool softDeletes = requires { pulled.deletedAt; };
    bool pulledDeleted = false;
    if constexpr (softDeletes) pulledDeleted = pulled.deletedAt.present() && pulled.deletedAt.value().has_value();
    const bool wins = stored->version ? version && *stored->version >= *version : stored->deleted && !pulledDeleted;
    if constexpr (softDeletes) {
        if (!wins && stored->deleted && !pulledDeleted && !deleteKind.isEmpty())
            return deletionWaits(cache, pulled.userId.value(), deleteKind, pulled.id.value());
    }
    return wins;
}

/// What the row is once the pulled copy is written over it.
template <class Companion>
StoredVersion writtenVersion(const Companion &pulled) {
    StoredVersion v;
    if (pulled.userSeq.present()) v.version = pulled.userSeq.value();
    if constexpr (requires { pulled.deletedAt; }) v.deleted = pulled.deletedAt.present() && pulled.deletedAt.value().has_value();
    return v;
}

template <class Companion>
std::function<void(SQLite::Database &)> upsertJob(Companion row, std::optional<LocalRowState> onlyIf) {
    validateLocalInsert(row);
    return [row = std::move(row), onlyIf = std::move(onlyIf)](SQLite::Database &db) {
        if (!onlyIf || localRowIs(db, row, *onlyIf)) writeLocalCompanion(db, row, LocalWriteMode::Upsert);
    };
}
}  // namespace

template <class Companion>
QCoro::Task<void> LocalDatabase::_upsertMirrored(QString table, Companion row, std::optional<LocalRowState> onlyIf, QString changed) {
    auto task = _write(tableList(table), upsertJob(std::move(row), std::move(onlyIf)));
    co_await std::move(task);
    StateStalenessHub::notifyChange(changed);
}

QCoro::Task<void> LocalDatabase::upsertGenericRow(LocalGenericRowsCompanion row, std::optional<LocalRowState> onlyIf) {
    const QString key = row.tableKey.value();  // a generic row's change is told under its table key
    return _upsertMirrored(kGenericRowsTable, std::move(row), std::move(onlyIf), key);
}

QCoro::Task<void> LocalDatabase::upsertTree(LocalTreesCompanion row, std::optional<LocalRowState> onlyIf) {
    return _upsertMirrored(kTreesTable, std::move(row), std::move(onlyIf), kTreesTable);
}

QCoro::Task<void> LocalDatabase::upsertCareLog(LocalCareLogsCompanion row, std::optional<LocalRowState> onlyIf) {
    return _upsertMirrored(kCareLogsTable, std::move(row), std::move(onlyIf), kCareLogsTable);
}

QCoro::Task<void> LocalDatabase::upsertPhoto(LocalPhotosCompanion row, std::optional<LocalRowState> onlyIf) {
    return _upsertMirrored(kPhotosTable, std::move(row), std::move(onlyIf), kPhotosTable);
}

namespace {
/// The statements of a page's slices, prepared by the first slice and kept by the next ones
/// (which run after it on the same worker); the last slice lets them go.
using SharedStatements = std::shared_ptr<std::unique_ptr<LocalStatementCache>>;

template <class Companion>
std::function<void(SQLite::Database &)> replaceRowsJob(QList<Companion> rows, const SyncCursorsCompanion *cursor = nullptr,
                                                       QString deleteKind = {},
                                                       SharedStatements shared = std::make_shared<std::unique_ptr<LocalStatementCache>>(),
                                                       bool last = true) {
    for (const Companion &row : rows) validateLocalInsert(row);
    return [rows = std::move(rows), cursor = cursor ? std::optional(*cursor) : std::nullopt, deleteKind = std::move(deleteKind), shared = std::move(shared),
            last](SQLite::Database &db) {
        std::unique_ptr<LocalStatementCache> &statements = *shared;
        if (!statements) statements = std::make_unique<LocalStatementCache>(db);
        try {
            QHash<QString, StoredVersion> stored = storedVersions(*statements, rows);
            for (const Companion &row : rows) {
                const QString key = storedRowKey(row);
                const auto found = stored.constFind(key);
                if (storedRowWins(*statements, found == stored.cend() ? std::nullopt : std::optional<StoredVersion>(*found), row,
                                  deleteKind))
                    continue;
                writeLocalCompanion(*statements, row, LocalWriteMode::InsertOrReplace);
                stored.insert(key, writtenVersion(row));  // the same row again later in the slice meets this copy
            }
            if (cursor) writeLocalCompanion(*statements, *cursor, LocalWriteMode::Upsert);
        } catch (...) {
            statements.reset();  // the slices after a failed one do not run
            throw;
        }
        if (last) statements.reset();
    };
}

/// A pulled page's write in slices of rows; the cursor goes with the last slice.
template <class Companion>
std::vector<std::function<void(SQLite::Database &)>> replaceRowsSteps(const QList<Companion> &rows,
                                                                       const std::optional<SyncCursorsCompanion> &cursor,
                                                                       const QString &deleteKind) {
    constexpr qsizetype slice = LocalDatabase::pulledRowsPerTransaction;
    const auto shared = std::make_shared<std::unique_ptr<LocalStatementCache>>();
    std::vector<std::function<void(SQLite::Database &)>> steps;
    for (qsizetype from = 0; from < rows.size(); from += slice) {
        const bool last = from + slice >= rows.size();
        steps.push_back(replaceRowsJob(rows.mid(from, slice), last && cursor ? &*cursor : nullptr, deleteKind, shared, last));
    }
    return steps;
}

QStringList pulledPageTables(const QString &table, bool withCursor) {
    QStringList tables{table};
    if (withCursor) tables << QStringLiteral("sync_cursors");
    return tables;
}
}  // namespace

template <class Companion>
QCoro::Task<void> LocalDatabase::_insertOrReplacePulled(QString table, QList<Companion> rows, std::optional<SyncCursorsCompanion> cursor,
                                                        QString deleteKind, std::shared_ptr<PageChain> chain, QStringList changed) {
    if (rows.isEmpty()) co_return;
    const QStringList tables = pulledPageTables(table, cursor.has_value());
    auto task = _writeSteps(tables, replaceRowsSteps(rows, cursor, deleteKind), Durability::refetchable, std::move(chain));
    co_await std::move(task);
    for (const QString &key : changed) StateStalenessHub::notifyChange(key);
}

QCoro::Task<void> LocalDatabase::insertOrReplaceRows(QList<LocalGenericRowsCompanion> rows, std::optional<SyncCursorsCompanion> cursor,
                                                  QString deleteKind, std::shared_ptr<PageChain> chain) {
    QStringList keys;  // a generic row's change is told under its table key
    for (const auto &row : rows)
        if (!keys.contains(row.tableKey.value())) keys << row.tableKey.value();
    return _insertOrReplacePulled(kGenericRowsTable, std::move(rows), std::move(cursor), std::move(deleteKind), std::move(chain), keys);
}

QCoro::Task<void> LocalDatabase::insertOrReplaceRows(QList<LocalTreesCompanion> rows, std::optional<SyncCursorsCompanion> cursor,
                                                  QString deleteKind, std::shared_ptr<PageChain> chain) {
    return _insertOrReplacePulled(kTreesTable, std::move(rows), std::move(cursor), std::move(deleteKind), std::move(chain), {kTreesTable});
}

QCoro::Task<void> LocalDatabase::insertOrReplaceRows(QList<LocalCareLogsCompanion> rows, std::optional<SyncCursorsCompanion> cursor,
                                                  QString deleteKind, std::shared_ptr<PageChain> chain) {
    return _insertOrReplacePulled(kCareLogsTable, std::move(rows), std::move(cursor), std::move(deleteKind), std::move(chain),
                                  {kCareLogsTable});
}

QCoro::Task<void> LocalDatabase::insertOrReplaceRows(QList<LocalPhotosCompanion> rows, std::optional<SyncCursorsCompanion> cursor,
                                                  QString deleteKind, std::shared_ptr<PageChain> chain) {
    return _insertOrReplacePulled(kPhotosTable, std::move(rows), std::move(cursor), std::move(deleteKind), std::move(chain), {kPhotosTable});
}

// ---- generic rows --------------------------------------------------------------------------------

QCoro::Task<std::optional<LocalGenericRow>> LocalDatabase::getGenericRow(QString id, QString tableKey) {
    return read(firstRowWhere<LocalGenericRow>("WHERE \"table_key\" = ? AND \"id\" = ?", tableKey, id));
}

QCoro::Task<std::optional<LocalGenericRow>> LocalDatabase::getActiveGenericRow(QString id, QString tableKey) {
    return read(firstRowWhere<LocalGenericRow>("WHERE \"table_key\" = ? AND \"id\" = ? AND \"deleted_at\" IS NULL", tableKey, id));
}

QCoro::Task<QList<LocalGenericRow>> LocalDatabase::listGenericRows(QString tableKey, QString userId) {
    return read(rowsWhere<LocalGenericRow>(
        "WHERE \"table_key\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL ORDER BY \"created_at\" DESC", tableKey, userId));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchGenericRows(
    QString tableKey, QString userId, std::function<void(const QList<LocalGenericRow> &)> onRows) {
    return watch<LocalGenericRow>({kGenericRowsTable}, [this, tableKey, userId] { return listGenericRows(tableKey, userId); },
                                  std::move(onRows));
}

QCoro::Task<qint64> LocalDatabase::_softDelete(QString table, std::function<void(SQLite::Database &)> mark,
                                               std::optional<PendingOpsCompanion> deletion, QString changed) {
    if (deletion) validateLocalInsert(*deletion);
    QStringList tables{table};
    if (deletion) tables << QStringLiteral("pending_ops");
    auto queued = std::make_shared<qint64>(0);
    auto task = _write(tables, [mark = std::move(mark), deletion = std::move(deletion), queued](SQLite::Database &db) {
        mark(db);
        if (deletion) *queued = insertPendingOp(db, *deletion, true);
    });
    co_await std::move(task);
    StateStalenessHub::notifyChange(changed);
    co_return *queued;
}

QCoro::Task<qint64> LocalDatabase::softDeleteGenericRow(QString id, QString tableKey, QDateTime deletedAt,
                                                        std::optional<PendingOpsCompanion> deletion) {
    const auto mark = [id, tableKey, deletedAt](SQLite::Database &db) {
        execLocal(db, "UPDATE \"local_generic_rows\" SET \"deleted_at\" = ? WHERE \"table_key\" = ? AND \"id\" = ?", deletedAt,
                  tableKey, id);
    };
    return _softDelete(kGenericRowsTable, mark, std::move(deletion), tableKey);
}

// ---- trees, care logs, photos --------------------------------------------------------------------

QCoro::Task<std::optional<LocalTree>> LocalDatabase::getTree(QString id) { return read(rowWithId<LocalTree>(std::move(id))); }

QCoro::Task<QList<LocalTree>> LocalDatabase::listTrees(QString userId) {
    // Creation times are kept to the second: of trees created within one, the later stored comes first.
    return read(rowsWhere<LocalTree>(
        "WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL ORDER BY \"created_at\" DESC, \"rowid\" DESC", userId));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchTrees(QString userId,
                                                              std::function<void(const QList<LocalTree> &)> onRows) {
    return watch<LocalTree>({kTreesTable}, [this, userId] { return listTrees(userId); }, std::move(onRows));
}

QCoro::Task<qint64> LocalDatabase::softDeleteLocalTree(QString id, QDateTime deletedAt, std::optional<PendingOpsCompanion> deletion) {
    return _softDelete(kTreesTable, markDeletedWithId<LocalTree>(std::move(id), std::move(deletedAt)), std::move(deletion), kTreesTable);
}

QCoro::Task<std::optional<LocalCareLog>> LocalDatabase::getCareLog(QString id) { return read(rowWithId<LocalCareLog>(std::move(id))); }

QCoro::Task<QList<LocalCareLog>> LocalDatabase::listCareLogs(std::optional<QString> treeId, std::optional<QString> userId) {
    auto task = read<QList<LocalCareLog>>([treeId, userId](SQLite::Database &db) {
        QString where = QStringLiteral("WHERE \"deleted_at\" IS NULL");
        std::optional<QString> value;
        if (treeId) {
            where += QStringLiteral(" AND \"tree_id\" = ?");
            value = treeId;
        } else if (userId) {
            where += QStringLiteral(" AND \"user_id\" = ?");
            value = userId;
        }
        SQLite::Statement s(db, statementText(selectLocalRows<LocalCareLog>() + where + " ORDER BY \"performed_at\" DESC"));
        if (value) bindParams(s, *value);
        return readLocalRows<LocalCareLog>(s);
    });
    co_return co_await std::move(task);
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchCareLogs(QString treeId,
                                                                 std::function<void(const QList<LocalCareLog> &)> onRows) {
    return watch<LocalCareLog>({kCareLogsTable}, [this, treeId] { return listCareLogs(treeId, std::nullopt); },
                               std::move(onRows));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchRecentCareLogs(
    QString userId, std::function<void(const QList<LocalCareLog> &)> onRows) {
    auto query = [this, userId] {
        return read(rowsWhere<LocalCareLog>(
            "WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL ORDER BY \"performed_at\" DESC LIMIT 100", userId));
    };
    return watch<LocalCareLog>({kCareLogsTable}, query, std::move(onRows));
}

QCoro::Task<std::optional<LocalPhoto>> LocalDatabase::getPhoto(QString id) { return read(rowWithId<LocalPhoto>(std::move(id))); }

QCoro::Task<QList<LocalPhoto>> LocalDatabase::listPhotos(QString userId) {
    return read(rowsWhere<LocalPhoto>(
        "WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL AND \"tree_id\" IS NULL ORDER BY \"captured_at\" DESC", userId));
}

QCoro::Task<QList<LocalPhoto>> LocalDatabase::listLivePhotos(QString userId, bool newestFirst, std::optional<int> limit) {
    auto task = read<QList<LocalPhoto>>([userId, newestFirst, limit](SQLite::Database &db) {
        QString sql = selectLocalRows<LocalPhoto>() + "WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL";
        sql += newestFirst ? " ORDER BY \"captured_at\" DESC" : " ORDER BY rowid";
        if (limit) sql += QStringLiteral(" LIMIT %1").arg(std::max(0, *limit));
        SQLite::Statement s(db, statementText(sql));
        bindParams(s, userId);
        return readLocalRows<LocalPhoto>(s);
    });
    co_return co_await std::move(task);
}

QCoro::Task<qint64> LocalDatabase::softDeleteLocalPhoto(QString id, QDateTime deletedAt, std::optional<PendingOpsCompanion> deletion) {
    return _softDelete(kPhotosTable, markDeletedWithId<LocalPhoto>(std::move(id), std::move(deletedAt)), std::move(deletion), kPhotosTable);
}

// ---- dictionaries --------------------------------------------------------------------------------

QCoro::Task<QList<LocalDictionaryRow>> LocalDatabase::listDictionaryRows(QString tableKey) {
    return read(rowsWhere<LocalDictionaryRow>("WHERE \"table_key\" = ?", tableKey));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchDictionaryRows(
    QString tableKey, std::function<void(const QList<LocalDictionaryRow> &)> onRows) {
    return watch<LocalDictionaryRow>({kDictionaryTable}, [this, tableKey] { return listDictionaryRows(tableKey); },
                                     std::move(onRows));
}

QCoro::Task<void> LocalDatabase::replaceDictionary(QList<LocalDictionaryRowsCompanion> rows, QString tableKey) {
    for (const auto &row : rows) validateLocalInsert(row);
    auto task = _write(tableList(kDictionaryTable), [rows, tableKey](SQLite::Database &db) {
        execLocal(db, "DELETE FROM \"local_dictionary_rows\" WHERE \"table_key\" = ?", tableKey);
        // Plain inserts: a key given twice fails the batch and the transaction rolls back.
        for (const auto &row : rows) writeLocalCompanion(db, row, LocalWriteMode::Insert);
    });
    co_await std::move(task);
}

// ---- friend chat ---------------------------------------------------------------------------------

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchFriendships(
    QString userId, std::function<void(const QList<LocalFriendship> &)> onRows) {
    auto query = [this, userId] { return read(rowsWhere<LocalFriendship>("WHERE \"user_id\" = ? ORDER BY \"mtime\" DESC", userId)); };
    return watch<LocalFriendship>({kFriendshipsTable}, query, std::move(onRows));
}

QCoro::Task<std::optional<LocalFriendship>> LocalDatabase::getFriendship(QString friendId, QString userId) {
    return read(firstRowWhere<LocalFriendship>(kFriendshipKey, userId, friendId));
}

QCoro::Task<QList<LocalFriendship>> LocalDatabase::listFriendships(QString userId) {
    return read(rowsWhere<LocalFriendship>("WHERE \"user_id\" = ?", userId));
}

QCoro::Task<void> LocalDatabase::dropFriend(QString friendId, QString userId) {
    auto task = _write(tableList(kFriendshipsTable) + tableList(kFriendMessagesTable), [friendId, userId](SQLite::Database &db) {
        execLocal(db, "DELETE FROM \"local_friendships\" WHERE \"user_id\" = ? AND \"friend_id\" = ?", userId, friendId);
        execLocal(db, "DELETE FROM \"local_friend_messages\" WHERE (\"sender_id\" = ?1 AND \"receiver_id\" = ?2) "
                      "OR (\"sender_id\" = ?2 AND \"receiver_id\" = ?1)", userId, friendId);
    });
    co_await std::move(task);
}

QCoro::Task<int> LocalDatabase::updateFriendProfileCache(QString userId, QString friendId, FriendProfileCache profile) {
    auto changed = std::make_shared<int>(0);
    auto task = _write(tableList(kFriendshipsTable), [userId, friendId, profile, changed](SQLite::Database &db) {
        *changed = execLocal(db, "UPDATE \"local_friendships\" SET \"avatar_url\" = ?, \"profile_display_name\" = ?, "
                                 "\"profile_gender\" = ?, \"profile_username\" = ? WHERE \"user_id\" = ? AND \"friend_id\" = ?",
                             profile.avatarUrl, profile.displayName, profile.gender, profile.username, userId, friendId);
    });
    co_await std::move(task);
    co_return *changed;
}

QCoro::Task<void> LocalDatabase::upsertFriendship(LocalFriendshipsCompanion row) {
    validateLocalInsert(row);
    auto task = _write(tableList(kFriendshipsTable), [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::Upsert); });
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::upsertFriendshipFromSync(QString userId, QString friendId, QString status,
                                                          std::optional<QString> alias, QString remarkInfo,
                                                          qint64 userSeq, QDateTime mtime) {
    LocalFriendshipsCompanion row = LocalFriendshipsCompanion::insert(userId, friendId, status, userSeq, mtime);
    row.alias = alias;
    row.remarkInfo = remarkInfo;
    // Read and write in one transaction, so a profile cache update cannot slip in between.
    auto task = _write(tableList(kFriendshipsTable), [row](SQLite::Database &db) mutable {
        const std::optional<LocalFriendship> existing =
            firstRowWhere<LocalFriendship>(kFriendshipKey, row.userId.value(), row.friendId.value())(db);
        row.profileUsername = existing ? existing->profileUsername : std::nullopt;
        row.profileDisplayName = existing ? existing->profileDisplayName : std::nullopt;
        row.profileGender = existing ? existing->profileGender : std::nullopt;
        row.avatarUrl = existing ? existing->avatarUrl : std::nullopt;
        writeLocalCompanion(db, row, LocalWriteMode::Upsert);
    });
    co_await std::move(task);
}

QCoro::Task<QList<LocalFriendMessage>> LocalDatabase::listFriendMessages(QString friendId, QString userId) {
    return read(rowsWhere<LocalFriendMessage>("WHERE (\"sender_id\" = ?1 AND \"receiver_id\" = ?2) OR "
        "(\"sender_id\" = ?2 AND \"receiver_id\" = ?1)" +
        kFriendConversationOrder, userId, friendId));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchFriendMessages(
    QString friendId, QString userId, std::function<void(const QList<LocalFriendMessage> &)> onRows) {
    return watch<LocalFriendMessage>({kFriendMessagesTable}, [this, friendId, userId] { return listFriendMessages(friendId, userId); },
                                     std::move(onRows));
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::watchAllFriendMessages(
    QString userId, std::function<void(const QList<LocalFriendMessage> &)> onRows) {
    auto query = [this, userId] {
        return read(rowsWhere<LocalFriendMessage>("WHERE \"sender_id\" = ?1 OR \"receiver_id\" = ?1" + kFriendConversationOrder, userId));
    };
    return watch<LocalFriendMessage>({kFriendMessagesTable}, query, std::move(onRows));
}

QCoro::Task<int> LocalDatabase::clearFriendConversation(QString friendId, QString userId) {
    auto deleted = std::make_shared<int>(0);
    auto task = _write(tableList(kFriendMessagesTable), [friendId, userId, deleted](SQLite::Database &db) {
        *deleted = execLocal(db, "DELETE FROM \"local_friend_messages\" WHERE (\"sender_id\" = ?1 AND \"receiver_id\" = ?2) "
                                 "OR (\"sender_id\" = ?2 AND \"receiver_id\" = ?1)", userId, friendId);
    });
    co_await std::move(task);
    co_return *deleted;
}

QCoro::Task<void> LocalDatabase::insertLocalFriendMessage(LocalFriendMessagesCompanion row) {
    validateLocalInsert(row);
    auto task = _write(tableList(kFriendMessagesTable), [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::InsertOrReplace); });
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::upsertFriendMessage(LocalFriendMessagesCompanion row) {
    validateLocalInsert(row);
    auto task = _write(tableList(kFriendMessagesTable), [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::Upsert); });
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::insertOrReplaceFriendMessages(QList<LocalFriendMessagesCompanion> rows) {
    if (rows.isEmpty()) co_return;
    auto task = _write(tableList(kFriendMessagesTable), replaceRowsJob(std::move(rows)));
    co_await std::move(task);
}

QCoro::Task<int> LocalDatabase::markFriendMessageFailed(QString id) {
    auto changed = std::make_shared<int>(0);
    auto task = _write(tableList(kFriendMessagesTable), [id, changed](SQLite::Database &db) {
        *changed = execLocal(db, "UPDATE \"local_friend_messages\" SET \"user_seq\" = -2 WHERE \"id\" = ?", id);
    });
    co_await std::move(task);
    co_return *changed;
}

QCoro::Task<int> LocalDatabase::deleteLocalFriendMessage(QString id) {
    auto deleted = std::make_shared<int>(0);
    auto task = _write(tableList(kFriendMessagesTable), [id, deleted](SQLite::Database &db) {
        *deleted = execLocal(db, "DELETE FROM \"local_friend_messages\" WHERE \"id\" = ?", id);
    });
    co_await std::move(task);
    co_return *deleted;
}

QCoro::Task<std::optional<LocalFriendMessage>> LocalDatabase::getFriendMessageById(QString id) {
    return read(firstRowWhere<LocalFriendMessage>("WHERE \"id\" = ?", id));
}

}  // namespace tl
