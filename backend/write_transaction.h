#pragma once
// A write's transaction on the writing connection. On its own it is BEGIN IMMEDIATE ... COMMIT;
// inside a transaction already open (the service thread runs the writes queued on it under one
// shared transaction, see ServiceQueue) it is a savepoint of that transaction, so that the write
// stays whole or undone by itself while the commit is shared.
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace tl::backend {

class WriteTransaction {
public:
    explicit WriteTransaction(SQLite::Database &db) : _db(db), _nested(sqlite3_get_autocommit(db.getHandle()) == 0) {
        // The write lock from the start: a transaction that has read first cannot wait for
        // another connection's lock (SQLite answers it "locked" at once), while one that asks at
        // its start waits.
        _db.exec(_nested ? "SAVEPOINT tl_write" : "BEGIN IMMEDIATE");
    }
    ~WriteTransaction() {
        if (_done) return;
        try {
            if (_nested) {
                _db.exec("ROLLBACK TO tl_write");
                _db.exec("RELEASE tl_write");
            } else {
                _db.exec("ROLLBACK");
            }
        } catch (...) {
            // SQLite has rolled back already (the statement that failed ended the transaction).
        }
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit() {
        _db.exec(_nested ? "RELEASE tl_write" : "COMMIT");
        _done = true;
    }

private:
    SQLite::Database &_db;
    const bool _nested;
    bool _done = false;
};

}  // namespace tl::backend
