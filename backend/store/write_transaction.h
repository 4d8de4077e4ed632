#pragma once
// A write's transaction on the writing connection. On its own it is BEGIN IMMEDIATE ... COMMIT;
// inside a transaction already open (the service thread runs the writes queued on it under one
// shared transaction, see ServiceQueue) it is a savepoint of that transaction, so that the write
// stays whole or undone by itself while the commit is shared.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <optional>
#include <utility>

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
    ~TransactionStatements() {
        for (sqlite3_stmt *q : _kept) sqlite3_finalize(q);
    }
    TransactionStatements(const TransactionStatements &) = delete;
    TransactionStatements &operator=(const TransactionStatements &) = delete;

    SQLite::Database &db() { return _db; }

    /// Runs one of the statements; throws SQLite::Exception as Database::exec would.
    void run(Kind kind) {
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
};

class WriteTransaction {
public:
    /// On a connection without kept statements: the two it runs are prepared for this transaction.
    explicit WriteTransaction(SQLite::Database &db) : _own(std::in_place, db), _kept(*_own) { open(); }
    /// The same, with the connection's kept statements.
    explicit WriteTransaction(TransactionStatements &kept) : _kept(kept) { open(); }
    ~WriteTransaction() {
        if (_done) return;
        try {
            if (_nested) {
                _kept.run(TransactionStatements::RollbackToWrite);
                _kept.run(TransactionStatements::ReleaseWrite);
            } else {
                _kept.run(TransactionStatements::Rollback);
            }
        } catch (...) {
            // SQLite has rolled back already (the statement that failed ended the transaction).
        }
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit() {
        _kept.run(_nested ? TransactionStatements::ReleaseWrite : TransactionStatements::Commit);
        _done = true;
    }

private:
    void open() {
        _nested = sqlite3_get_autocommit(_kept.db().getHandle()) == 0;
        // The write lock from the start: a transaction that has read first cannot wait for
        // another connection's lock (SQLite answers it "locked" at once), while one that asks at
        // its start waits.
        _kept.run(_nested ? TransactionStatements::SavepointWrite : TransactionStatements::Begin);
    }

    std::optional<TransactionStatements> _own;
    TransactionStatements &_kept;
    bool _nested = false;
    bool _done = false;
};

}  // namespace tl::backend
