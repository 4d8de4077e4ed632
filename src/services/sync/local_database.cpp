#include "services/sync/local_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <optional>

#include <qcoro/qcorofuture.h>
#include <sqlite3.h>

#include "services/state/state_staleness_tracker.h"
#include "services/sync/local_database_schema.h"
#include "services/sync/local_database_tables_p.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "utils/log.h"

// Every task is named before it is awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.

namespace tl {

using namespace localdb;

namespace {

LocalDatabaseError localDatabaseErrorFrom(const SQLite::Exception &e) {
    return LocalDatabaseError(QString::fromUtf8(e.what()), e.getErrorCode());
}

// Failures that say the file itself is unusable, as opposed to its surroundings (disk full,
// permissions, another process holding a lock): only these move the file aside.
bool fileIsAtFault(int code) {
    switch (code & 0xff) {
    case SQLITE_ERROR:     // an upgrade statement that cannot apply to what the file holds
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return true;
    default:
        return false;
    }
}

/// BEGIN IMMEDIATE … COMMIT, rolled back when the scope is left without commit().
class LocalTransaction {
public:
    explicit LocalTransaction(SQLite::Database &db) : _db(db) { _db.exec("BEGIN IMMEDIATE"); }
    ~LocalTransaction() {
        if (!_done) {
            try {
                _db.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit() {
        _db.exec("COMMIT");
        _done = true;
    }

private:
    SQLite::Database &_db;
    bool _done = false;
};

bool tableHasColumn(SQLite::Database &db, const QString &table, const QString &column) {
    SQLite::Statement s(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    bindParams(s, table, column);
    return s.executeStep();
}

}  // namespace

// ---- connection on the worker thread ------------------------------------------------------------

constexpr int kLocalDbBusyTimeoutMs = 5000;
/// How long the log grows (in pages) before it is copied back into the file: SQLite's own mark.
constexpr int kCheckpointPages = 1000;
/// How long it may grow while the copies beside the worker fall behind.
constexpr int kCheckpointPagesAtMost = 4 * kCheckpointPages;

struct LocalDatabase::Connection {
    QString path;  // set on the event-loop thread before the first job is queued
    bool pathResolved = false;
    std::exception_ptr failure;  // opening failed for good: every statement reports this
    std::unique_ptr<SQLite::Database> db;
    QMutex logMutex;
    QStringList logs;  // lines produced on the worker, written out on the event-loop thread
    // The log is copied back into the file on a thread of its own, beside the worker, rather than
    // inside the commit that filled it: the copy waits for the disk twice, and every statement
    // queued behind that commit (a conversation list's summaries among them) waited with it.
    QThreadPool checkpointer;
    std::unique_ptr<SQLite::Database> checkpointDb;  // the checkpointer's own connection
    std::atomic<bool> checkpointing = false;

    // The statements waiting for the worker, those that go ahead of the queue apart. The pool
    // runs one task per statement queued, and each task runs the statement that is due rather
    // than one of its own: the pool's priorities do not keep issue order (a task handed to an
    // idle worker loses its priority, and the next one of that priority runs ahead of it).
    struct Job {
        std::function<void(SQLite::Database &)> statements;
        std::shared_ptr<QPromise<std::exception_ptr>> done;
    };
    QMutex queueMutex;
    std::deque<Job> aheadOfQueued;
    std::deque<Job> inOrder;
    QThreadPool pool;  // last: its end waits for the tasks that use the members above

    Connection() {
        pool.setMaxThreadCount(1);  // one worker: one statement at a time
        pool.setExpiryTimeout(-1);
        checkpointer.setMaxThreadCount(1);
    }

    /// Called on the worker after each commit, with the log's length in pages.
    static int walCommitted(void *self, sqlite3 *handle, const char *, int pages) {
        auto *connection = static_cast<Connection *>(self);
        if (pages >= kCheckpointPagesAtMost) {
            // Writes without a pause outran the checkpoints beside them, and the log only starts
            // over once all of it is copied: the worker copies the rest itself, as SQLite would.
            // One copy runs at a time, and the worker's found the one beside it busy and did
            // nothing, so on a slow disk the log grew on: it waits for that one first.
            connection->checkpointer.waitForDone();
            sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } else if (pages >= kCheckpointPages && !connection->checkpointing.exchange(true)) {
            connection->checkpointer.start([connection] { connection->checkpoint(); });
        }
        return SQLITE_OK;
    }

    /// Copies what the log holds back into the file without holding up the worker's writes
    /// (a passive checkpoint); the worker's next write starts the log over once all of it is copied.
    void checkpoint() {
        try {
            if (!checkpointDb) {
                checkpointDb = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE);
                checkpointDb->setBusyTimeout(kLocalDbBusyTimeoutMs);
                // A connection that has read nothing yet does not know the file keeps a log, and
                // its checkpoint would do nothing.
                checkpointDb->execAndGet("PRAGMA journal_mode");
            }
            const int rc = sqlite3_wal_checkpoint_v2(checkpointDb->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                log(QStringLiteral("[local_db] checkpoint failed: ") + QString::fromUtf8(sqlite3_errstr(rc)));
        } catch (const std::exception &e) {
            log(QStringLiteral("[local_db] checkpoint failed: ") + QString::fromUtf8(e.what()));
        }
        checkpointing = false;
    }

    /// Ends the checkpoints before the worker's connection closes (its closing copies the rest).
    void endCheckpoints() {
        checkpointer.waitForDone();
        checkpointDb.reset();
    }

    QFuture<std::exception_ptr> queue(std::function<void(SQLite::Database &)> statements, bool ahead) {
        auto done = std::make_shared<QPromise<std::exception_ptr>>();
        done->start();
        QFuture<std::exception_ptr> future = done->future();
        {
            QMutexLocker lock(&queueMutex);
            (ahead ? aheadOfQueued : inOrder).push_back({std::move(statements), std::move(done)});
        }
        pool.start([this] { runNext(); });
        return future;
    }

    void runNext() {
        Job job;
        {
            QMutexLocker lock(&queueMutex);
            std::deque<Job> &from = aheadOfQueued.empty() ? inOrder : aheadOfQueued;
            job = std::move(from.front());
            from.pop_front();
        }
        std::exception_ptr error;
        try {
            ensureOpen();
            job.statements(*db);
        } catch (const SQLite::Exception &e) {
            error = std::make_exception_ptr(localDatabaseErrorFrom(e));
        } catch (...) {
            error = std::current_exception();
        }
        job.done->addResult(error);
        job.done->finish();
    }

    void log(const QString &line) {
        QMutexLocker lock(&logMutex);
        logs << line;
    }

    QStringList takeLogs() {
        QMutexLocker lock(&logMutex);
        return std::exchange(logs, {});
    }

    void ensureOpen() {
        if (failure) std::rethrow_exception(failure);
        if (db) return;
        try {
            openAndMigrate();
            return;
        } catch (const SQLite::Exception &e) {
            db.reset();
            if (fileIsAtFault(e.getErrorCode()) && QFileInfo::exists(path)) {
                const QString aside = moveAside();
                if (!aside.isEmpty()) {
                    log(QStringLiteral("[local_db] cannot use ") + path + QStringLiteral(": ") + QString::fromUtf8(e.what()) +
                        QStringLiteral("; moved it aside to ") + aside + QStringLiteral(" and started a new database"));
                    try {
                        openAndMigrate();
                        return;
                    } catch (const SQLite::Exception &again) {
                        db.reset();
                        failure = std::make_exception_ptr(localDatabaseErrorFrom(again));
                    }
                } else {
                    failure = std::make_exception_ptr(localDatabaseErrorFrom(e));
                }
            } else {
                failure = std::make_exception_ptr(localDatabaseErrorFrom(e));
            }
        } catch (...) {
            db.reset();
            failure = std::current_exception();
        }
        std::rethrow_exception(failure);
    }

    void openAndMigrate() {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir))
            throw LocalDatabaseError(QStringLiteral("Cannot create the folder ") + dir, 0);
        const bool fresh = !QFileInfo::exists(path);
        db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db->setBusyTimeout(kLocalDbBusyTimeoutMs);
        // A new file holds nothing yet, and setting it up (the switch to the log, the tables)
        // waited for the disk several times over at the start of a new device's first sync. It
        // is set up without those waits: a power cut meanwhile leaves a file that the next
        // opening moves aside and makes again. Every write after it waits as before.
        std::optional<int> synchronous;
        if (fresh) {
            synchronous = db->execAndGet("PRAGMA synchronous").getInt();
            db->exec("PRAGMA synchronous=OFF");
        }
        // The file's first page, written by the switch to the log, may not be on the disk yet,
        // and SQLite deletes the log of a file without pages: a power cut before that page got
        // there would take every write after the set-up with it, waited for or not. The set-up
        // (whichever connection made it) is copied into the file beside the first statements, by
        // the checkpointer, whose connection syncs what it copies.
        const auto keepDurability = [this, &synchronous] {
            if (!synchronous) return;
            db->exec("PRAGMA synchronous=" + std::to_string(*synchronous));
            if (!checkpointing.exchange(true)) checkpointer.start([this] { checkpoint(); });
        };
        setWalJournal();
        sqlite3_wal_hook(db->getHandle(), &Connection::walCommitted, this);  // in place of the automatic checkpoints
        if (db->execAndGet("PRAGMA user_version;").getInt() == LocalDatabase::schemaVersion) return keepDurability();
        // Another connection to the file (the unsaved settings beside the sync services) may be
        // creating or upgrading it at the same moment: the version is read again under the write
        // lock and the whole schema step commits at once, so neither repeats a step the other
        // made (a column added twice would fail as if the file were broken). One commit is also
        // at most one wait for the disk: a new device's first sync starts on it.
        LocalTransaction migrating(*db);
        const int stored = db->execAndGet("PRAGMA user_version;").getInt();
        if (stored != LocalDatabase::schemaVersion) {
            if (stored == 0) {
                for (const TableDef *table : LocalSchema::allSchemaEntities()) db->exec(table->createStatement().toStdString());
            } else {
                upgrade(stored);
            }
            db->exec(QStringLiteral("PRAGMA user_version = %1;").arg(LocalDatabase::schemaVersion).toStdString());
        }
        migrating.commit();
        keepDurability();
    }

    // WAL: a reader never waits for a writer, and a killed process leaves whole transactions.
    // Switching a file to it takes the whole file for a moment, and SQLite answers "busy" at once
    // rather than wait while another connection is setting the file up: tried again for as long
    // as a statement would wait for a lock.
    void setWalJournal() {
        for (int waitedMs = 0;; waitedMs += 10) {
            try {
                db->exec("PRAGMA journal_mode=WAL");
                return;
            } catch (const SQLite::Exception &e) {
                if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || waitedMs >= kLocalDbBusyTimeoutMs) throw;
            }
            QThread::msleep(10);
        }
    }

    // A failed upgrade rolls back whole and leaves the stored version alone: the next opening
    // starts it again.
    void upgrade(int from) {
        for (const LocalSchema::MigrationStep &step : LocalSchema::migrationSteps()) {
            if (from >= step.threshold) continue;
            for (const LocalSchema::MigrationAction &action : step.actions) {
                if (action.kind == LocalSchema::MigrationAction::AddColumn && tableHasColumn(*db, action.table, action.column))
                    continue;
                db->exec(LocalSchema::migrationSql(action).toStdString());
            }
        }
    }

    /// Renames the file (and its WAL companions) to "<name>.broken-<time>"; empty on failure.
    QString moveAside() {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString target = path + QStringLiteral(".broken-") + stamp;
        for (int n = 2; QFileInfo::exists(target); ++n)
            target = path + QStringLiteral(".broken-") + stamp + u'-' + QString::number(n);
        if (!QFile::rename(path, target)) return {};
        for (const char *suffix : {"-wal", "-shm"})
            if (QFileInfo::exists(path + QLatin1String(suffix))) QFile::rename(path + QLatin1String(suffix), target + QLatin1String(suffix));
        return target;
    }
};

// ---- object ------------------------------------------------------------------------------------

LocalDatabase::LocalDatabase(QString userId, QString filePath)
    : _userId(std::move(userId)), _connection(std::make_unique<Connection>()) {
    if (!filePath.isEmpty()) {
        _connection->path = std::move(filePath);
        _connection->pathResolved = true;
    }
}

std::unique_ptr<LocalDatabase> LocalDatabase::forUser(const QString &userId) {
    return std::unique_ptr<LocalDatabase>(new LocalDatabase(userId, {}));
}

std::unique_ptr<LocalDatabase> LocalDatabase::atPath(const QString &filePath, const QString &userId) {
    return std::unique_ptr<LocalDatabase>(new LocalDatabase(userId, filePath));
}

LocalDatabase::~LocalDatabase() { close(); }

void LocalDatabase::close() {
    if (_closed) return;
    _closed = true;
    _connection->pool.waitForDone();
    _connection->endCheckpoints();
    _connection->db.reset();
    for (const QString &line : _connection->takeLogs()) logLine(line);
    for (LocalDatabaseWatch *w : std::as_const(_watches)) w->_db.clear();
    _watches.clear();
}

void LocalDatabase::throwIfClosed() const {
    if (_closed) throw StateError(QStringLiteral("The local database is closed"));
}

QString LocalDatabase::filePath() const { return _connection->path; }

QCoro::Task<void> LocalDatabase::_run(std::function<void(SQLite::Database &)> job, Turn turn) {
    throwIfClosed();
    Connection *connection = _connection.get();
    if (!connection->pathResolved) {
        connection->pathResolved = true;
        try {
            connection->path = FileToolsSandbox::localDbPath(_userId);
        } catch (...) {
            connection->failure = std::current_exception();
        }
    }
    QPointer<LocalDatabase> self(this);
    QFuture<std::exception_ptr> future = connection->queue(std::move(job), turn == Turn::aheadOfQueued);
    const std::exception_ptr error = co_await future;
    if (!self) throw StateError(QStringLiteral("The local database was closed"));
    for (const QString &line : connection->takeLogs()) logLine(line);
    if (error) std::rethrow_exception(error);
}

namespace {
/// In WAL mode, synchronous=NORMAL commits without waiting for the disk; transactions still
/// land whole and in order, so a later synced commit makes the earlier ones durable too.
class LocalRelaxedSync {
public:
    LocalRelaxedSync(SQLite::Database &db, bool relax) : _db(db) {
        if (!relax) return;
        _previous = _db.execAndGet("PRAGMA synchronous").getInt();
        if (_previous > 1) _db.exec("PRAGMA synchronous=NORMAL");
        else _previous = -1;
    }
    ~LocalRelaxedSync() {
        if (_previous < 0) return;
        try {
            _db.exec("PRAGMA synchronous=" + std::to_string(_previous));
        } catch (...) {
        }
    }

private:
    SQLite::Database &_db;
    int _previous = -1;
};


void runInTransaction(SQLite::Database &db, const std::function<void(SQLite::Database &)> &statements, bool relaxed) {
    const LocalRelaxedSync relaxedSync(db, relaxed);
    LocalTransaction transaction(db);
    statements(db);
    transaction.commit();
}
}  // namespace

QCoro::Task<void> LocalDatabase::_write(QStringList tables, std::function<void(SQLite::Database &)> statements,
                                        Durability durability, Turn turn) {
    const bool relaxed = durability == Durability::refetchable;
    auto task = _run([statements = std::move(statements), relaxed](SQLite::Database &db) { runInTransaction(db, statements, relaxed); },
                     turn);
    co_await std::move(task);
    _tablesChanged(tables);
}

QCoro::Task<void> LocalDatabase::_writeSteps(QStringList tables, std::vector<std::function<void(SQLite::Database &)>> steps,
                                             Durability durability, std::shared_ptr<PageChain> chain) {
    if (!chain) chain = std::make_shared<PageChain>();
    const auto committed = std::make_shared<std::atomic<bool>>(false);
    const bool relaxed = durability == Durability::refetchable;
    // Queued together: the worker goes from one step to the next without a round trip through
    // the event loop, and only statements that go ahead of the queue run between them.
    std::vector<QCoro::Task<void>> queued;
    queued.reserve(steps.size());
    for (std::function<void(SQLite::Database &)> &step : steps) {
        queued.push_back(_run([chain, committed, relaxed, step = std::move(step)](SQLite::Database &db) {
            if (chain->failed) throw StateError(QStringLiteral("Not written: a write queued before it failed"));
            try {
                runInTransaction(db, step, relaxed);
            } catch (...) {
                chain->failed = true;
                throw;
            }
            *committed = true;
        }));
    }
    std::exception_ptr failure;
    for (QCoro::Task<void> &task : queued) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (*committed && !_closed) _tablesChanged(tables);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> LocalDatabase::write(QStringList tables, std::function<void(SQLite::Database &)> statements) {
    auto task = _write(std::move(tables), std::move(statements));
    co_await std::move(task);
}

void LocalDatabase::_tablesChanged(const QStringList &tables) {
    for (LocalDatabaseWatch *w : std::as_const(_watches)) {
        for (const QString &t : tables) {
            if (w->tables().contains(t)) {
                w->schedule();
                break;
            }
        }
    }
    emit tablesChanged(tables);
}

// ---- live queries ------------------------------------------------------------------------------

LocalDatabaseWatch::LocalDatabaseWatch(LocalDatabase *db, QStringList tables, Refresh refresh)
    : _db(db), _tables(std::move(tables)), _refresh(std::move(refresh)) {}

LocalDatabaseWatch::~LocalDatabaseWatch() {
    *_alive = false;
    if (_db) _db->_watches.removeAll(this);
}

void LocalDatabaseWatch::schedule() {
    if (_running) {
        _dirty = true;
        return;
    }
    runLoop();  // runs on its own; guarded against this watch going away
}

QCoro::Task<void> LocalDatabaseWatch::runLoop() {
    const std::shared_ptr<bool> alive = _alive;
    _running = true;
    do {
        _dirty = false;
        if (!_db) break;
        Refresh refresh = _refresh;
        std::function<void()> deliver;
        QString error;
        try {
            auto task = refresh();
            deliver = co_await std::move(task);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!*alive) co_return;
        if (deliver) {
            deliver();
            if (!*alive) co_return;  // the callback may drop its own watch
        } else {
            logLine(QStringLiteral("[local_db] live query failed: ") + error);
            emit failed(error);
            if (!*alive) co_return;
        }
    } while (_dirty);
    _running = false;
}

std::unique_ptr<LocalDatabaseWatch> LocalDatabase::_watch(QStringList tables, LocalDatabaseWatch::Refresh refresh) {
    std::unique_ptr<LocalDatabaseWatch> w(new LocalDatabaseWatch(this, std::move(tables), std::move(refresh)));
    if (!_closed) _watches << w.get();
    w->schedule();
    return w;
}

// ---- outbox ------------------------------------------------------------------------------------

PendingOpsCompanion friendMessageInsertOp(const QString &userId, const QString &receiverId, const QString &msgType,
                                          const QString &content, const QString &payloadJson,
                                          const std::optional<QString> &messageId, const QDateTime &queuedAt) {
    Json payload = Json::object();
    payload["msg_type"] = msgType.toStdString();
    payload["content"] = content.toStdString();
    const std::optional<Json> inner = parseJson(payloadJson);
    payload["payload"] = inner && inner->is_object() ? *inner : Json::object();
    if (messageId) payload["message_id"] = messageId->toStdString();
    return PendingOpsCompanion::insert(userId, OutboxKind::friendMessageInsert, receiverId,
                                       QString::fromStdString(payload.dump()), queuedAt);
}

qint64 localdb::insertPendingOp(SQLite::Database &db, const PendingOpsCompanion &op, bool coalesce) {
    if (coalesce && op.rowId.present()) {
        execLocal(db, "DELETE FROM \"pending_ops\" WHERE \"user_id\" = ? AND \"kind\" = ? AND \"row_id\" = ?",
                  op.userId.present() ? op.userId.value() : QString(), op.kind.value(), op.rowId.value());
    }
    writeLocalCompanion(db, op, LocalWriteMode::Insert);
    return db.getLastInsertRowid();
}

QCoro::Task<qint64> LocalDatabase::enqueue(PendingOpsCompanion op, bool coalesce) {
    validateLocalInsert(op);
    auto id = std::make_shared<qint64>(0);
    auto task = _write(tableList(QStringLiteral("pending_ops")),
                       [op, coalesce, id](SQLite::Database &db) { *id = insertPendingOp(db, op, coalesce); });
    co_await std::move(task);
    co_return *id;
}

QCoro::Task<QList<PendingOp>> LocalDatabase::readPendingKindPrefix(QString userId) {
    return read(rowsWhere<PendingOp>(QStringLiteral("WHERE \"user_id\" = ? AND \"kind\" LIKE 'generic_%' ORDER BY \"id\" ASC"),
                                     userId));
}

QCoro::Task<QList<PendingOp>> LocalDatabase::readPendingForKinds(QString userId, QStringList kinds) {
    if (kinds.isEmpty()) co_return QList<PendingOp>{};
    auto task = read<QList<PendingOp>>([userId, kinds](SQLite::Database &db) {
        SQLite::Statement s(db, (selectLocalRows<PendingOp>() + QStringLiteral("WHERE \"user_id\" = ? AND \"kind\" IN (") +
                                 sqlPlaceholders(kinds.size()) + QStringLiteral(") ORDER BY \"id\" ASC"))
                                    .toStdString());
        bindParams(s, userId);
        bindParamList(s, 2, kinds);
        return readLocalRows<PendingOp>(s);
    });
    co_return co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::bumpAttempts(qint64 id) {
    auto task = _write(tableList(QStringLiteral("pending_ops")), [id](SQLite::Database &db) {
        execLocal(db, "UPDATE \"pending_ops\" SET \"attempts\" = \"attempts\" + 1 WHERE \"id\" = ?", id);
    });
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::deletePending(qint64 id) {
    auto task = _write(tableList(QStringLiteral("pending_ops")), [id](SQLite::Database &db) {
        execLocal(db, "DELETE FROM \"pending_ops\" WHERE \"id\" = ?", id);
    });
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::deletePendingByKindRow(QString userId, QString kind, QString rowId) {
    auto task = _write(tableList(QStringLiteral("pending_ops")), [userId, kind, rowId](SQLite::Database &db) {
        execLocal(db, "DELETE FROM \"pending_ops\" WHERE \"user_id\" = ? AND \"kind\" = ? AND \"row_id\" = ?", userId, kind, rowId);
    });
    co_await std::move(task);
}

// ---- key-value store ---------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> LocalDatabase::readKv(QString userId, QString key) {
    auto task = _read<std::optional<QString>>(Turn::aheadOfQueued, [userId, key](SQLite::Database &db) -> std::optional<QString> {
        SQLite::Statement s(db, "SELECT \"val\" FROM \"sync_kv\" WHERE \"user_id\" = ? AND \"key\" = ?");
        bindParams(s, userId, key);
        if (!s.executeStep()) return std::nullopt;
        return QString::fromUtf8(s.getColumn(0).getText());
    });
    co_return co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::writeKv(QString userId, QString key, QString value) {
    auto task = _write(tableList(QStringLiteral("sync_kv")), [row = SyncKvCompanion::insert(userId, key, value)](SQLite::Database &db) {
        writeLocalCompanion(db, row, LocalWriteMode::Upsert);
    }, Durability::synced, Turn::aheadOfQueued);
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::writeKvs(QString userId, QList<QPair<QString, QString>> values) {
    if (values.isEmpty()) co_return;
    auto task = _write(tableList(QStringLiteral("sync_kv")), [userId, values = std::move(values)](SQLite::Database &db) {
        LocalStatementCache statements(db);
        for (const auto &[key, value] : values)
            writeLocalCompanion(statements, SyncKvCompanion::insert(userId, key, value), LocalWriteMode::Upsert);
    }, Durability::synced, Turn::aheadOfQueued);
    co_await std::move(task);
}

QCoro::Task<QHash<QString, QString>> LocalDatabase::readKvKeys(QString userId, QStringList keys) {
    if (keys.isEmpty()) co_return QHash<QString, QString>{};
    keys.removeDuplicates();
    auto task = _read<QHash<QString, QString>>(Turn::aheadOfQueued, [userId, keys](SQLite::Database &db) {
        SQLite::Statement s(db, (QStringLiteral("SELECT \"key\", \"val\" FROM \"sync_kv\" WHERE \"user_id\" = ? AND \"key\" IN (") +
                                 sqlPlaceholders(keys.size()) + u')')
                                    .toStdString());
        bindParams(s, userId);
        bindParamList(s, 2, keys);
        QHash<QString, QString> values;
        while (s.executeStep())
            values.insert(QString::fromUtf8(s.getColumn(0).getText()), QString::fromUtf8(s.getColumn(1).getText()));
        return values;
    });
    co_return co_await std::move(task);
}

// ---- cursors and dictionary versions -------------------------------------------------------------

QCoro::Task<qint64> LocalDatabase::readCursor(QString userId, QString tableKey) {
    auto task = read<qint64>([userId, tableKey](SQLite::Database &db) -> qint64 {
        SQLite::Statement s(db, "SELECT \"cursor\" FROM \"sync_cursors\" WHERE \"user_id\" = ? AND \"table_key\" = ?");
        bindParams(s, userId, tableKey);
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    });
    co_return co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::writeCursor(QString userId, QString tableKey, qint64 cursor) {
    SyncCursorsCompanion row = SyncCursorsCompanion::insert(userId, tableKey);
    row.cursor = cursor;
    auto task = _write(tableList(QStringLiteral("sync_cursors")),
                    [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::Upsert); });
    co_await std::move(task);
}

QCoro::Task<qint64> LocalDatabase::readDictionaryVersion(QString tableKey) {
    auto task = read<qint64>([tableKey](SQLite::Database &db) -> qint64 {
        SQLite::Statement s(db, "SELECT \"version\" FROM \"local_dictionary_versions\" WHERE \"table_key\" = ?");
        bindParams(s, tableKey);
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    });
    co_return co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::writeDictionaryVersion(QString tableKey, qint64 version) {
    LocalDictionaryVersionsCompanion row = LocalDictionaryVersionsCompanion::insert(tableKey);
    row.version = version;
    auto task = _write(tableList(QStringLiteral("local_dictionary_versions")),
                    [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::Upsert); });
    co_await std::move(task);
}

// ---- chat-session summaries ----------------------------------------------------------------------

QCoro::Task<std::optional<LocalChatSession>> LocalDatabase::getChatSession(QString sessionId) {
    return _read(Turn::aheadOfQueued, firstRowWhere<LocalChatSession>(QStringLiteral("WHERE \"session_id\" = ?"), sessionId));
}

QCoro::Task<void> LocalDatabase::upsertChatSession(LocalChatSessionsCompanion row) {
    validateLocalInsert(row);
    auto task = _write(tableList(QStringLiteral("local_chat_sessions")),
                    [row](SQLite::Database &db) { writeLocalCompanion(db, row, LocalWriteMode::Upsert); },
                       Durability::synced, Turn::aheadOfQueued);
    co_await std::move(task);
}

QCoro::Task<void> LocalDatabase::upsertChatSessions(QList<LocalChatSessionsCompanion> rows) {
    if (rows.isEmpty()) co_return;
    for (const LocalChatSessionsCompanion &row : rows) validateLocalInsert(row);
    // The summaries are derived from the transcript files, which rebuild them when lost.
    auto task = _write(
        tableList(QStringLiteral("local_chat_sessions")),
        [rows = std::move(rows)](SQLite::Database &db) {
            LocalStatementCache statements(db);
            for (const LocalChatSessionsCompanion &row : rows) writeLocalCompanion(statements, row, LocalWriteMode::Upsert);
        },
        Durability::refetchable, Turn::aheadOfQueued);
    co_await std::move(task);
}

QCoro::Task<QList<LocalChatSession>> LocalDatabase::listChatSessions(QString userId) {
    return _read(Turn::aheadOfQueued, rowsWhere<LocalChatSession>(
                                          QStringLiteral("WHERE \"user_id\" = ? AND \"deleted\" = 0 ORDER BY \"mtime\" DESC"), userId));
}

QCoro::Task<QHash<QString, QString>> LocalDatabase::chatSessionProjectIds(QString userId) {
    auto task = _read<QHash<QString, QString>>(Turn::aheadOfQueued, [userId](SQLite::Database &db) {
        SQLite::Statement s(db, "SELECT \"session_id\", \"project_id\" FROM \"local_chat_sessions\" "
                                "WHERE \"user_id\" = ? AND \"project_id\" IS NOT NULL");
        bindParams(s, userId);
        QHash<QString, QString> out;
        while (s.executeStep()) out.insert(QString::fromStdString(s.getColumn(0).getString()), QString::fromStdString(s.getColumn(1).getString()));
        return out;
    });
    co_return co_await std::move(task);
}

QCoro::Task<QList<LocalChatSession>> LocalDatabase::listRecentChatSessions(QString userId, int limit) {
    return _read(Turn::aheadOfQueued,
                 rowsWhere<LocalChatSession>(QStringLiteral("WHERE \"user_id\" = ? AND \"deleted\" = 0 AND \"line_count\" > 0 "
                                                            "ORDER BY \"mtime\" DESC LIMIT ?"),
                                             userId, qint64(limit)));
}

QCoro::Task<int> LocalDatabase::deleteChatSessionsExcept(QString userId, QStringList keep) {
    auto count = std::make_shared<int>(0);
    auto task = _write(tableList(QStringLiteral("local_chat_sessions")), [userId, keep, count](SQLite::Database &db) {
        QString sql = QStringLiteral("DELETE FROM \"local_chat_sessions\" WHERE \"user_id\" = ?");
        if (!keep.isEmpty()) sql += QStringLiteral(" AND \"session_id\" NOT IN (") + sqlPlaceholders(keep.size()) + u')';
        SQLite::Statement s(db, sql.toStdString());
        bindParams(s, userId);
        bindParamList(s, 2, keep);
        *count = s.exec();
    }, Durability::synced, Turn::aheadOfQueued);
    co_await std::move(task);
    co_return *count;
}

}  // namespace tl
