#pragma once
// The service's one SQLite file ("backend.db" in the data folder): users, sessions and
// tokens, the rows of every registered table (each in its own table, see RowStore), and the
// metadata of stored objects.
#include <QString>

#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace tl::backend {

class BackendDatabase {
public:
    /// How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;

    /// Opens (creating when missing) the database file and its schema. Throws on failure.
    explicit BackendDatabase(const QString &path);
    ~BackendDatabase();
    SQLite::Database &db() { return *_db; }

private:
    struct BusyWait;
    class Checkpointer;
    std::unique_ptr<BusyWait> _busyWait;  // the writing connection's; outlives it
    std::unique_ptr<SQLite::Database> _db;
    // Declared after the connection, so that it ends (and closes its own) first.
    std::unique_ptr<Checkpointer> _checkpointer;
};

/// "2026-01-02T03:04:05.678901+00:00": the time form the REST layer writes, strictly increasing.
QString timestampNow();
/// The same as UTF-8 text, for a row's JSON.
std::string timestampNowText();
QString timestampFromMSecs(qint64 msecs);
/// A new random UUID (version 4) in its plain text form.
QString newUuid();
/// The same as UTF-8 text, for a row's JSON.
std::string newUuidText();

}  // namespace tl::backend
