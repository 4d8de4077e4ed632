#include "store/auth_database.h"

#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/backend_database.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// The tables of the file, with the columns each row keeps: a data folder written before this
/// file kept them in the tables' file, some without the columns that came later.
struct MovedTable {
    const char *name;
    std::vector<const char *> columns;
};
const std::vector<MovedTable> &movedTables() {
    static const std::vector<MovedTable> tables = {
        {"sessions", {"id", "user_id", "created_at", "revoked"}},
        {"refresh_tokens", {"token_hash", "session_id", "user_id", "revoked", "created_at", "parent_hash", "issued_at"}},
    };
    return tables;
}

void createSchema(SQLite::Database &db) {
    db.exec(R"(
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, user_id TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, parent_hash TEXT, issued_at INTEGER);
CREATE INDEX IF NOT EXISTS refresh_tokens_by_parent ON refresh_tokens(parent_hash);
CREATE INDEX IF NOT EXISTS refresh_tokens_by_session ON refresh_tokens(session_id);
CREATE INDEX IF NOT EXISTS refresh_tokens_by_user ON refresh_tokens(user_id);
)");
}

/// Copies the rows the tables' file ("old") still holds, then drops them there: two transactions,
/// each of one file, so that a move cut short between them is copied again (the rows already here
/// are kept) and finished at the next start; nothing is dropped before it is here.
void moveOldRows(SQLite::Database &db) {
    std::vector<const MovedTable *> present;
    for (const MovedTable &table : movedTables()) {
        SQLite::Statement q(db, "SELECT count(*) FROM old.sqlite_master WHERE type = 'table' AND name = ?");
        q.bind(1, table.name);
        if (q.executeStep() && q.getColumn(0).getInt() > 0) present.push_back(&table);
    }
    if (present.empty()) return;
    {
        SQLite::Transaction copy(db);
        for (const MovedTable *table : present) {
            std::vector<std::string> had;
            SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?, 'old')");
            info.bind(1, table->name);
            while (info.executeStep()) had.push_back(info.getColumn(0).getString());
            std::string into, from;
            for (const char *column : table->columns) {
                const bool kept = std::find(had.begin(), had.end(), column) != had.end();
                into += (into.empty() ? "" : ", ") + std::string(column);
                from += (from.empty() ? "" : ", ") + std::string(kept ? column : "NULL");
            }
            db.exec("INSERT OR IGNORE INTO main." + std::string(table->name) + "(" + into + ") SELECT " + from + " FROM old." +
                    table->name);
        }
        copy.commit();
    }
    SQLite::Transaction drop(db);
    for (const MovedTable *table : present) db.exec("DROP TABLE old." + std::string(table->name));
    drop.commit();
}

/// An account's deletion commits the tables' file (its user gone) before this one (its sessions
/// gone): a service stopped between the two left sessions whose user has gone, and their tokens
/// would still be taken. They go at the start.
void removeSessionsOfDeletedUsers(SQLite::Database &db) {
    SQLite::Statement users(db, "SELECT count(*) FROM old.sqlite_master WHERE type = 'table' AND name = 'users'");
    if (!users.executeStep() || users.getColumn(0).getInt() == 0) return;
    SQLite::Transaction tx(db);
    db.exec("DELETE FROM refresh_tokens WHERE user_id NOT IN (SELECT id FROM old.users)");
    const int removed = db.exec("DELETE FROM sessions WHERE user_id NOT IN (SELECT id FROM old.users)");
    tx.commit();
    if (removed > 0) logLine(QStringLiteral("[backend] removed %1 sessions of accounts deleted before the last stop").arg(removed));
}

/// `path` as an SQLite URI naming the file read-only.
std::string readOnlyUri(const QString &path) {
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString() + "?mode=ro";
}

}  // namespace

AuthDatabase::AuthDatabase(QString path, QString tablesPath) : _path(std::move(path)), _tablesPath(std::move(tablesPath)) {
    SQLite::Database db(_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(BackendDatabase::kBusyTimeoutMs);
    db.exec("PRAGMA journal_mode=WAL");
    createSchema(db);
    // Nothing else writes either file yet: the service is starting.
    SQLite::Statement attach(db, "ATTACH ? AS old");
    attach.bind(1, _tablesPath.toStdString());
    attach.exec();
    moveOldRows(db);
    removeSessionsOfDeletedUsers(db);
    db.exec("DETACH old");
}

AuthDatabase::~AuthDatabase() = default;

std::unique_ptr<SQLite::Database> AuthDatabase::openWriter() const {
    auto db = std::make_unique<SQLite::Database>(_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
    db->setBusyTimeout(BackendDatabase::kBusyTimeoutMs);
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=ON");
    // Back to a thousand pages whenever the log starts again.
    db->exec("PRAGMA journal_size_limit=4194304");
    SQLite::Statement attach(*db, "ATTACH ? AS tables");
    attach.bind(1, readOnlyUri(_tablesPath));
    attach.exec();
    return db;
}

void AuthDatabase::attachTo(SQLite::Database &tablesReader) const {
    // A read-only connection attaches read-only.
    SQLite::Statement attach(tablesReader, "ATTACH ? AS auth");
    attach.bind(1, _path.toStdString());
    attach.exec();
}

}  // namespace tl::backend
