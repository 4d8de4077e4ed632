#pragma once
// The signed-in user's local SQLite database ("local.db" in the user's folder): mirrors of the
// synced backend tables, the friend chat, chat-session summaries, pull cursors, the sync_kv
// values and the outbox (pending_ops) of backend writes still to be delivered.
//
// Threading: every statement runs on the database's own worker thread, one after another in
// the order issued; callers on the event-loop thread co_await each operation, so the interface
// never blocks on the disk. The statements on the chat-session summaries and the sync_kv values
// are the exception: they go ahead of the other statements still waiting (in order among
// themselves), so that a first sync's pulled pages queued on the worker do not hold back the
// conversation list. No other statement touches those two tables. The file is opened lazily by the first statement, which also
// creates the tables or upgrades an older file to `schemaVersion` (WAL journal). A file that
// is not a usable database (corrupt, not SQLite, an upgrade that cannot apply) is moved aside
// as "local.db.broken-<yyyyMMdd-HHmmss>" (never deleted) and a fresh file is created. Any other
// failure to open (no app-data root, disk full, no permission) is kept and every later
// statement of the object fails with it.
//
// Writes that belong together run in one transaction. After every committed write, live
// queries (`watch…`) over the written tables re-run and hand their new rows to their callback.
//
// Errors: SQLite failures arrive as LocalDatabaseError; a companion missing a required column
// is refused with InvalidDataError before any SQL runs.
//
//   auto db = LocalDatabase::forUser(uid);
//   auto queued = db->enqueue(PendingOpsCompanion::insert(uid, "chat_session_push", sid, "{}", now), true);
//   co_await std::move(queued);
//   auto reading = db->readPendingForKinds(uid, {"chat_session_push"});
//   for (const PendingOp &op : co_await std::move(reading)) …
// (Name the task before co_await when its arguments are temporaries: GCC 12 destroys the
// temporaries of a co_await expression twice.)
//   auto watch = db->watchTrees(uid, [](const QList<LocalTree> &trees) { … });  // keep `watch`
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"
#include "utils/errors.h"

namespace SQLite {
class Database;
}

namespace tl {

/// A statement or the opening of the file failed. `code` is SQLite's result code (0 when the
/// failure did not come from SQLite).
class LocalDatabaseError : public TlError {
public:
    LocalDatabaseError(const QString &message, int code) : TlError(message), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

/// A write refused before any SQL ran; the message names each offending field.
class InvalidDataError : public TlError {
public:
    using TlError::TlError;
};

class LocalDatabase;

/// A live query: runs once when made and again after every committed write to one of its
/// tables, handing the complete result to its callback each time. Destroy it to stop.
class LocalDatabaseWatch : public QObject {
    Q_OBJECT
public:
    using Refresh = std::function<QCoro::Task<std::function<void()>>()>;
    ~LocalDatabaseWatch() override;
    const QStringList &tables() const { return _tables; }

signals:
    /// The query failed (the watch stays and runs again after the next write).
    void failed(const QString &error);

private:
    friend class LocalDatabase;
    LocalDatabaseWatch(LocalDatabase *db, QStringList tables, Refresh refresh);
    void schedule();
    QCoro::Task<void> runLoop();

    QPointer<LocalDatabase> _db;
    QStringList _tables;
    Refresh _refresh;
    bool _running = false;
    bool _dirty = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

/// New profile values of a friend's cached profile; a missing value clears the column.
struct FriendProfileCache {
    std::optional<QString> username;
    std::optional<QString> displayName;
    std::optional<QString> gender;
    std::optional<QString> avatarUrl;
};

/// The outbox kinds the sync services queue (see enqueue).
namespace OutboxKind {
inline const QString chatSessionPush = QStringLiteral("chat_session_push");
inline const QString projectFilesPush = QStringLiteral("project_files_push");
inline const QString agentMemoryPush = QStringLiteral("agent_memory_push");
inline const QString memoryPush = QStringLiteral("memory_push");
inline const QString friendshipUpsert = QStringLiteral("friendship_upsert");
inline const QString friendMessageInsert = QStringLiteral("friend_message_insert");
inline QString genericUpsert(const QString &table) { return QStringLiteral("generic_upsert:") + table; }
inline QString genericDelete(const QString &table) { return QStringLiteral("generic_delete:") + table; }
}  // namespace OutboxKind

/// The outbox row of an undelivered friend message. Its row id is the receiver's id (the drain
/// sends the message to it); the payload holds "msg_type", "content", "payload" and, when the
/// message has a local id, "message_id". Never coalesced: every message keeps its own row.
PendingOpsCompanion friendMessageInsertOp(const QString &userId, const QString &receiverId, const QString &msgType,
                                          const QString &content, const QString &payloadJson,
                                          const std::optional<QString> &messageId, const QDateTime &queuedAt);

class LocalDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 13;
    /// How many rows of a pulled page one transaction writes (see insertOrReplaceRows).
    static constexpr int pulledRowsPerTransaction = 100;

    /// The database of one user, on FileToolsSandbox::localDbPath(userId). Opens nothing yet.
    static std::unique_ptr<LocalDatabase> forUser(const QString &userId);
    /// A database on an explicit file (tests and tools).
    static std::unique_ptr<LocalDatabase> atPath(const QString &filePath, const QString &userId = {});
    /// Waits for the statements in flight, then closes the file.
    ~LocalDatabase() override;
    /// Same as destruction, but keeps the object: every later statement fails.
    void close();
    /// Throws StateError once closed. A statement in flight when the database closes still
    /// answers, so work that goes on from that answer to the backend checks this first: its
    /// user signed out meanwhile, and the client may speak for the next user now.
    void throwIfClosed() const;

    const QString &userId() const { return _userId; }
    /// The file, once the first statement resolved it (empty before).
    QString filePath() const;

    // ---- outbox (pending_ops) ----
    /// Queues one operation; returns its id. With coalesce, in the same transaction first
    /// deletes the user's queued operations of the same kind and row id.
    QCoro::Task<qint64> enqueue(PendingOpsCompanion op, bool coalesce = false);
    /// The user's operations whose kind begins "generic_", oldest first.
    QCoro::Task<QList<PendingOp>> readPendingKindPrefix(QString userId);
    /// The user's operations of the given kinds, oldest first.
    QCoro::Task<QList<PendingOp>> readPendingForKinds(QString userId, QStringList kinds);
    /// attempts + 1 (nothing when the operation is gone).
    QCoro::Task<void> bumpAttempts(qint64 id);
    QCoro::Task<void> deletePending(qint64 id);
    QCoro::Task<void> deletePendingByKindRow(QString userId, QString kind, QString rowId);

    // ---- key-value store (sync_kv) ----
    QCoro::Task<std::optional<QString>> readKv(QString userId, QString key);
    QCoro::Task<void> writeKv(QString userId, QString key, QString value);
    /// Several writeKv in one transaction, in the given order.
    QCoro::Task<void> writeKvs(QString userId, QList<QPair<QString, QString>> values);
    /// The stored values of those keys; keys without a row are absent. No query for no keys.
    QCoro::Task<QHash<QString, QString>> readKvKeys(QString userId, QStringList keys);

    // ---- pull cursors and dictionary versions ----
    QCoro::Task<qint64> readCursor(QString userId, QString tableKey);  // 0 when never pulled
    QCoro::Task<void> writeCursor(QString userId, QString tableKey, qint64 cursor);
    QCoro::Task<qint64> readDictionaryVersion(QString tableKey);  // 0 when never refreshed
    QCoro::Task<void> writeDictionaryVersion(QString tableKey, qint64 version);

    // ---- mirrored rows: single upserts (insert, or set the present columns of the row with the
    // same key). These report the change to the staleness hub: the generic row under its table
    // key, the others as "local_trees", "local_care_logs", "local_photos". With `onlyIf`, the
    // write happens only when the row is still in that state, checked in the same transaction
    // (so a local edit made meanwhile cannot slip between the check and the write).
    QCoro::Task<void> upsertGenericRow(LocalGenericRowsCompanion row, std::optional<LocalRowState> onlyIf = std::nullopt);
    QCoro::Task<void> upsertTree(LocalTreesCompanion row, std::optional<LocalRowState> onlyIf = std::nullopt);
    QCoro::Task<void> upsertCareLog(LocalCareLogsCompanion row, std::optional<LocalRowState> onlyIf = std::nullopt);
    QCoro::Task<void> upsertPhoto(LocalPhotosCompanion row, std::optional<LocalRowState> onlyIf = std::nullopt);
    /// A pulled page: every row insert-or-replaced, watchers told once. A stored row already at
    /// the pulled version (user_seq) or newer is kept: it may hold a local edit or delete not
    /// pushed yet. The rows land in transactions of up to `pulledRowsPerTransaction`, one after
    /// another with nothing but summary and sync_kv statements between them (so that those do
    /// not wait for a whole page); after a failed one the rest are not tried.
    /// With `cursor`, the table's pull cursor is stored in the last of them, so that it never
    /// stands past rows that are not stored (rows stored before a failure are found at their
    /// version when the next pull fetches the page again). A pulled page is a copy the backend
    /// still holds: its commits do not wait for the disk (a power cut may take back the last
    /// pages and their cursors together, and the next pull fetches them again).
    /// With `deleteKind` (the outbox kind of the table's deletions), a row deleted here whose
    /// deletion still waits in the outbox is kept against a live copy of any version, until the
    /// backend confirms the deletion.
    /// Pages of one pull may be queued before the page ahead of them is stored when they share
    /// a `chain`: once a slice of any of them fails, no later slice of the chain is written
    /// (each fails instead), so the stored cursor never stands past a page that is not stored.
    struct PageChain {
        std::atomic<bool> failed = false;
    };
    QCoro::Task<void> insertOrReplaceRows(QList<LocalGenericRowsCompanion> rows, std::optional<SyncCursorsCompanion> cursor = std::nullopt,
                                          QString deleteKind = {}, std::shared_ptr<PageChain> chain = nullptr);
    QCoro::Task<void> insertOrReplaceRows(QList<LocalTreesCompanion> rows, std::optional<SyncCursorsCompanion> cursor = std::nullopt,
                                          QString deleteKind = {}, std::shared_ptr<PageChain> chain = nullptr);
    QCoro::Task<void> insertOrReplaceRows(QList<LocalCareLogsCompanion> rows, std::optional<SyncCursorsCompanion> cursor = std::nullopt,
                                          QString deleteKind = {}, std::shared_ptr<PageChain> chain = nullptr);
    QCoro::Task<void> insertOrReplaceRows(QList<LocalPhotosCompanion> rows, std::optional<SyncCursorsCompanion> cursor = std::nullopt,
                                          QString deleteKind = {}, std::shared_ptr<PageChain> chain = nullptr);

    // ---- row queries: look-ups find soft-deleted rows too; lists leave them out ----
    QCoro::Task<std::optional<LocalGenericRow>> getGenericRow(QString id, QString tableKey);
    QCoro::Task<std::optional<LocalGenericRow>> getActiveGenericRow(QString id, QString tableKey);
    QCoro::Task<QList<LocalGenericRow>> listGenericRows(QString tableKey, QString userId);  // newest created first
    std::unique_ptr<LocalDatabaseWatch> watchGenericRows(QString tableKey, QString userId,
                                                         std::function<void(const QList<LocalGenericRow> &)> onRows);
    /// Marks the row deleted. With `deletion` (its outbox entry), queues it in the same
    /// transaction, replacing a queued operation of the same kind and row, so that no pulled page
    /// lands between the mark and the queueing and shows the row again; answers the entry's id
    /// (0 without one). The same for trees and photos below.
    QCoro::Task<qint64> softDeleteGenericRow(QString id, QString tableKey, QDateTime deletedAt,
                                             std::optional<PendingOpsCompanion> deletion = std::nullopt);

    QCoro::Task<std::optional<LocalTree>> getTree(QString id);
    QCoro::Task<QList<LocalTree>> listTrees(QString userId);  // newest created first
    std::unique_ptr<LocalDatabaseWatch> watchTrees(QString userId, std::function<void(const QList<LocalTree> &)> onRows);
    QCoro::Task<qint64> softDeleteLocalTree(QString id, QDateTime deletedAt, std::optional<PendingOpsCompanion> deletion = std::nullopt);

    QCoro::Task<std::optional<LocalCareLog>> getCareLog(QString id);
    /// By tree when a tree id is given (user then ignored), else by user, else all; newest performed first.
    QCoro::Task<QList<LocalCareLog>> listCareLogs(std::optional<QString> treeId, std::optional<QString> userId);
    std::unique_ptr<LocalDatabaseWatch> watchCareLogs(QString treeId,
                                                      std::function<void(const QList<LocalCareLog> &)> onRows);
    /// The user's 100 most recently performed care logs.
    std::unique_ptr<LocalDatabaseWatch> watchRecentCareLogs(QString userId,
                                                            std::function<void(const QList<LocalCareLog> &)> onRows);

    QCoro::Task<std::optional<LocalPhoto>> getPhoto(QString id);
    /// The user's photos that belong to no tree, newest captured first.
    QCoro::Task<QList<LocalPhoto>> listPhotos(QString userId);
    /// All the user's live photos: newest captured first (at most `limit` when given), or in
    /// storage order.
    QCoro::Task<QList<LocalPhoto>> listLivePhotos(QString userId, bool newestFirst, std::optional<int> limit = std::nullopt);
    QCoro::Task<qint64> softDeleteLocalPhoto(QString id, QDateTime deletedAt, std::optional<PendingOpsCompanion> deletion = std::nullopt);

    QCoro::Task<QList<LocalDictionaryRow>> listDictionaryRows(QString tableKey);
    std::unique_ptr<LocalDatabaseWatch> watchDictionaryRows(QString tableKey,
                                                            std::function<void(const QList<LocalDictionaryRow> &)> onRows);
    /// In one transaction: deletes the table key's rows, then inserts these. A key given twice
    /// fails the insert and rolls back, keeping the previous rows.
    QCoro::Task<void> replaceDictionary(QList<LocalDictionaryRowsCompanion> rows, QString tableKey);

    // ---- chat-session summaries (local_chat_sessions) ----
    QCoro::Task<std::optional<LocalChatSession>> getChatSession(QString sessionId);
    QCoro::Task<void> upsertChatSession(LocalChatSessionsCompanion row);
    /// Several upsertChatSession in one transaction, in the given order.
    QCoro::Task<void> upsertChatSessions(QList<LocalChatSessionsCompanion> rows);
    /// The user's sessions not deleted, newest mtime first.
    QCoro::Task<QList<LocalChatSession>> listChatSessions(QString userId);
    /// Session id to project id of the user's rows that name a project, deleted ones too.
    QCoro::Task<QHash<QString, QString>> chatSessionProjectIds(QString userId);
    /// The first `limit` of those that hold at least one line.
    QCoro::Task<QList<LocalChatSession>> listRecentChatSessions(QString userId, int limit);
    /// Deletes the user's session rows whose id is not in `keep`; returns how many.
    QCoro::Task<int> deleteChatSessionsExcept(QString userId, QStringList keep);

    // ---- friend chat ----
    /// The user's friendships, most recently changed first.
    std::unique_ptr<LocalDatabaseWatch> watchFriendships(QString userId,
                                                         std::function<void(const QList<LocalFriendship> &)> onRows);
    QCoro::Task<std::optional<LocalFriendship>> getFriendship(QString friendId, QString userId);
    QCoro::Task<QList<LocalFriendship>> listFriendships(QString userId);
    /// Removes the friendship and the conversation with the friend (both directions), in one
    /// write: the friend's account is gone.
    QCoro::Task<void> dropFriend(QString friendId, QString userId);
    /// Sets the four profile cache columns of an existing friendship; returns rows changed.
    QCoro::Task<int> updateFriendProfileCache(QString userId, QString friendId, FriendProfileCache profile);
    /// Inserts; for an existing (user, friend) sets only the present columns.
    QCoro::Task<void> upsertFriendship(LocalFriendshipsCompanion row);
    /// Writes a friendship as the backend returned it, keeping the local profile cache.
    QCoro::Task<void> upsertFriendshipFromSync(QString userId, QString friendId, QString status,
                                               std::optional<QString> alias, QString remarkInfo, qint64 userSeq,
                                               QDateTime mtime);
    /// Both directions between user and friend, in conversation order (created, user_seq, id).
    std::unique_ptr<LocalDatabaseWatch> watchFriendMessages(QString friendId, QString userId,
                                                            std::function<void(const QList<LocalFriendMessage> &)> onRows);
    std::unique_ptr<LocalDatabaseWatch> watchAllFriendMessages(
        QString userId, std::function<void(const QList<LocalFriendMessage> &)> onRows);
    QCoro::Task<QList<LocalFriendMessage>> listFriendMessages(QString friendId, QString userId);
    QCoro::Task<int> clearFriendConversation(QString friendId, QString userId);
    /// Inserts, replacing a row with the same id whole.
    QCoro::Task<void> insertLocalFriendMessage(LocalFriendMessagesCompanion row);
    /// Inserts; for an existing id sets only the present columns.
    QCoro::Task<void> upsertFriendMessage(LocalFriendMessagesCompanion row);
    /// A pulled page: each row replaces the row of the same id whole, in one transaction.
    QCoro::Task<void> insertOrReplaceFriendMessages(QList<LocalFriendMessagesCompanion> rows);
    QCoro::Task<int> markFriendMessageFailed(QString id);  // user_seq = -2
    QCoro::Task<int> deleteLocalFriendMessage(QString id);
    QCoro::Task<std::optional<LocalFriendMessage>> getFriendMessageById(QString id);

    // ---- your own statements ----
    // The function runs on the database's worker thread: it may use only the connection and
    // what it captured by value (no QObject, no state of the event-loop thread). Bind every
    // value as a parameter (SQLite::Statement::bind); include <SQLiteCpp/SQLiteCpp.h>.
    /// Runs `query` on the worker thread and returns its result.
    template <class T>
    QCoro::Task<T> read(std::function<T(SQLite::Database &)> query) {
        auto task = _read<T>(Turn::inOrder, std::move(query));
        co_return co_await std::move(task);
    }
    /// Runs `statements` in one transaction on the worker thread (rolled back when they
    /// throw), then re-runs the live queries over `tables` (SQL table names).
    QCoro::Task<void> write(QStringList tables, std::function<void(SQLite::Database &)> statements);
    /// A live query of your own over `tables`.
    template <class Row>
    std::unique_ptr<LocalDatabaseWatch> watch(QStringList tables, std::function<QCoro::Task<QList<Row>>()> query,
                                              std::function<void(const QList<Row> &)> onRows) {
        return _watch(std::move(tables), [query, onRows]() { return runWatchQuery<Row>(query, onRows); });
    }

signals:
    /// After every committed write: the SQL tables it changed.
    void tablesChanged(const QStringList &tables);

private:
    struct Connection;
    LocalDatabase(QString userId, QString filePath);

    template <class Row>
    static QCoro::Task<std::function<void()>> runWatchQuery(std::function<QCoro::Task<QList<Row>>()> query,
                                                            std::function<void(const QList<Row> &)> onRows) {
        auto task = query();
        QList<Row> rows = co_await std::move(task);
        co_return [onRows = std::move(onRows), rows = std::move(rows)] { onRows(rows); };
    }

    /// Where a statement joins the worker's queue: `inOrder` after every statement issued
    /// before it; `aheadOfQueued` before those still waiting (not the one running), in order
    /// among its own kind. Only for tables no `inOrder` statement touches.
    enum class Turn { inOrder, aheadOfQueued };
    QCoro::Task<void> _run(std::function<void(SQLite::Database &)> job, Turn turn = Turn::inOrder);
    template <class T>
    QCoro::Task<T> _read(Turn turn, std::function<T(SQLite::Database &)> query) {
        auto result = std::make_shared<std::optional<T>>();
        auto task = _run([query = std::move(query), result](SQLite::Database &db) { result->emplace(query(db)); }, turn);
        co_await std::move(task);
        co_return std::move(**result);
    }
    /// How a write's commit meets the disk: `synced` waits for it; `refetchable` (rows that
    /// are a copy of what the backend or the transcript files hold) does not.
    enum class Durability { synced, refetchable };
    QCoro::Task<void> _write(QStringList tables, std::function<void(SQLite::Database &)> statements,
                             Durability durability = Durability::synced, Turn turn = Turn::inOrder);
    /// Each step in a transaction of its own, all queued at once (`inOrder`); a step after a
    /// failed one (of these steps, or of any queued before them on the same `chain`) is not
    /// run, and the first failure is rethrown once every step has ended.
    /// Live queries over `tables` re-run once, when any step committed.
    QCoro::Task<void> _writeSteps(QStringList tables, std::vector<std::function<void(SQLite::Database &)>> steps,
                                  Durability durability, std::shared_ptr<PageChain> chain = nullptr);
    void _tablesChanged(const QStringList &tables);
    /// One mirrored row's upsert (see upsertTree); `changed` goes to the staleness hub.
    template <class Companion>
    QCoro::Task<void> _upsertMirrored(QString table, Companion row, std::optional<LocalRowState> onlyIf, QString changed);
    /// A pulled page of `table`'s rows (see insertOrReplaceRows); `changed` goes to the staleness hub.
    template <class Companion>
    QCoro::Task<void> _insertOrReplacePulled(QString table, QList<Companion> rows, std::optional<SyncCursorsCompanion> cursor,
                                             QString deleteKind, std::shared_ptr<PageChain> chain, QStringList changed);
    /// A soft delete's `mark` of a row of `table` (SQL), with `deletion` queued in its transaction;
    /// then `changed` goes to the staleness hub.
    QCoro::Task<qint64> _softDelete(QString table, std::function<void(SQLite::Database &)> mark,
                                    std::optional<PendingOpsCompanion> deletion, QString changed);
    std::unique_ptr<LocalDatabaseWatch> _watch(QStringList tables, LocalDatabaseWatch::Refresh refresh);

    friend class LocalDatabaseWatch;
    QString _userId;
    std::unique_ptr<Connection> _connection;
    QList<LocalDatabaseWatch *> _watches;
    bool _closed = false;
};

}  // namespace tl
