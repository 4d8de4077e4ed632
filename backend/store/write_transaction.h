#pragma once
// A write's transaction on a writing connection. A connection's transaction belongs to whoever
// opened it through the connection's TransactionStatements: a write on its own (BEGIN IMMEDIATE
// ... COMMIT), or the batch the service thread runs the writes queued on it under (see
// ServiceQueue). A write begun inside a transaction so owned is a savepoint of it, so that the
// write stays whole or undone by itself while the commit is shared. No write joins a transaction
// that nobody opened so (one a failure left open): its BEGIN fails, and the writer ends that
// transaction once the job is over. Joined, the write would be answered as stored and never be.
#include <QString>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <utility>

#include "store/sql_query.h"
#include "utils/log.h"

namespace tl::backend {

/// The statements that open and end transactions and savepoints on one connection, each prepared
/// once: the writer runs four of them for every request in a batch, and preparing them again each
/// time cost a twentieth of a small write. They take no values and hold no read once run (each is
/// reset as soon as it has run), so one request's use of them leaves nothing for the next.
class TransactionStatements {
public:
    enum Kind {
        Begin,              // BEGIN IMMEDIATE
        Commit,
        Rollback,
        SavepointRequest,   // a request's own savepoint within a batch
        ReleaseRequest,
        RollbackToRequest,
        SavepointWrite,     // a write's savepoint within a transaction already open
        ReleaseWrite,
        RollbackToWrite,
        Count
    };

    explicit TransactionStatements(SQLite::Database &db) : _db(db) {}
    ~TransactionStatements() { forget(); }
    TransactionStatements(const TransactionStatements &) = delete;
    TransactionStatements &operator=(const TransactionStatements &) = delete;

    SQLite::Database &db() { return _db; }
    /// Whether the connection is inside a transaction, whoever opened it.
    bool inTransaction() const { return sqlite3_get_autocommit(_db.getHandle()) == 0; }
    /// Whether a transaction opened here (a write's or a batch's) has not been ended by its owner.
    bool owned() const { return _owned; }

    /// The owner's transaction: opened, committed, rolled back. Each throws SQLite::Exception as
    /// Database::exec would; a COMMIT that fails leaves the transaction to be rolled back.
    void begin() {
        run(Begin);
        _owned = true;
    }
    void commit() {
        run(Commit);
        _owned = false;
    }
    void rollback() {
        _owned = false;
        run(Rollback);
    }

    /// Ends whatever transaction the connection is in, undone, after a failure that may have left
    /// one open: every statement of the connection is reset first (one still stepping keeps a
    /// COMMIT or RELEASE from ending the transaction). Whether the connection is outside any
    /// transaction now; the failure of the rollback, if any, in `why`.
    bool endLeftOpen(QString *why = nullptr) noexcept {
        _owned = false;
        sqlite3 *handle = _db.getHandle();
        for (sqlite3_stmt *q = sqlite3_next_stmt(handle, nullptr); q; q = sqlite3_next_stmt(handle, q)) sqlite3_reset(q);
        if (!inTransaction()) return true;
        try {
            run(Rollback);
        } catch (const std::exception &e) {
            if (why) *why = QString::fromUtf8(e.what());
        }
        return !inTransaction();
    }

    /// Finalizes the kept statements (the connection is about to close).
    void forget() {
        for (sqlite3_stmt *&q : _kept) sqlite3_finalize(std::exchange(q, nullptr));
    }

    /// Runs one of the statements, whole: no budget stops it (see BudgetPause). Throws
    /// SQLite::Exception as Database::exec would.
    void run(Kind kind) {
        const BudgetPause whole;
        static constexpr std::array<const char *, Count> kTexts = {
            "BEGIN IMMEDIATE",       "COMMIT",         "ROLLBACK",
            "SAVEPOINT tl_request",  "RELEASE tl_request", "ROLLBACK TO tl_request",
            "SAVEPOINT tl_write",    "RELEASE tl_write",   "ROLLBACK TO tl_write"};
        sqlite3 *handle = _db.getHandle();
        sqlite3_stmt *&q = _kept[size_t(kind)];
        if (!q) {
            const int prepared = sqlite3_prepare_v2(handle, kTexts[size_t(kind)], -1, &q, nullptr);
            if (prepared != SQLITE_OK) {
                sqlite3_finalize(q);
                q = nullptr;
                throw SQLite::Exception(handle, prepared);
            }
        }
        const int stepped = sqlite3_step(q);
        if (stepped == SQLITE_DONE) {
            sqlite3_reset(q);
            return;
        }
        // The connection's message is taken before the reset, which would report the failure again.
        SQLite::Exception failure(handle, stepped);
        sqlite3_reset(q);
        throw failure;
    }

private:
    SQLite::Database &_db;
    std::array<sqlite3_stmt *, Count> _kept{};
    bool _owned = false;
};

class WriteTransaction {
public:
    /// On the connection of `kept`, which every write on that connection goes through.
    explicit WriteTransaction(TransactionStatements &kept) : _kept(kept) {
        if (!_kept.owned()) {
            // The write lock from the start: a transaction that has read first cannot wait for
            // another connection's lock (SQLite answers it "locked" at once), while one that asks
            // at its start waits.
            _kept.begin();
            return;
        }
        // The owner's transaction ended under it (a failure SQLite undid whole): written alone,
        // this write would commit by itself, apart from the rest of its owner's work.
        if (!_kept.inTransaction()) throw SQLite::Exception("the transaction this write belongs to has ended", SQLITE_ABORT);
        _kept.run(TransactionStatements::SavepointWrite);
        _nested = true;
    }
    ~WriteTransaction() {
        if (_done) return;
        QString why;
        try {
            if (_nested) {
                _kept.run(TransactionStatements::RollbackToWrite);
                _kept.run(TransactionStatements::ReleaseWrite);
            } else {
                _kept.rollback();
            }
            return;
        } catch (const std::exception &e) {
            why = QString::fromUtf8(e.what());
        }
        // A failed rollback is never left at that: a statement that failed may have ended the
        // transaction itself (then all is undone); otherwise what this write changed is still in
        // it, and the whole transaction is undone, its owner finding it ended.
        if (!_kept.inTransaction()) return;
        const bool ended = _kept.endLeftOpen(&why);
        logLine(QStringLiteral("[backend] a write's rollback failed (%1): its transaction was %2")
                    .arg(why, ended ? QStringLiteral("rolled back whole") : QStringLiteral("left open for the writer to end")));
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit() {
        if (_nested) _kept.run(TransactionStatements::ReleaseWrite);
        else _kept.commit();
        _done = true;
    }

private:
    TransactionStatements &_kept;
    bool _nested = false;
    bool _done = false;
};

}  // namespace tl::backend
