#pragma once
// Authentication's own SQLite file ("auth.db" beside "backend.db"): the sessions and their refresh
// tokens, the rows that a sign-in, a refresh and a sign-out write. SQLite gives each file one write
// lock, and a write to the tables holds the tables' file's lock for up to its budget: in a file of
// their own, these rows are written without waiting for it.
//
// A connection that writes this file has the tables' file attached read-only (as "tables"), so
// that it reads the users beside their sessions; SQLite begins only a read of a file attached
// read-only, so a transaction here never takes the tables' lock. The connections that write the
// tables never attach this file, and the readers attach it read-only.
//
// Its log stays small by itself: its writes are a few small rows each (a session's spent tokens
// are pruned), and every read of it is a single-row look-up that ends at once, so SQLite's own
// checkpoint after each thousand pages finds no reader in the log, the next write starts it again
// and `journal_size_limit` cuts the file back.
#include <QString>

#include <memory>

namespace SQLite {
class Database;
}

namespace tl::backend {

class AuthDatabase {
public:
    /// Opens (creating when missing) the file at `path` and its schema, and moves into it the
    /// session rows that a data folder written before it kept in the tables' file at `tablesPath`
    /// (a move that was cut short is finished). Throws on failure.
    AuthDatabase(QString path, QString tablesPath);
    ~AuthDatabase();
    AuthDatabase(const AuthDatabase &) = delete;
    AuthDatabase &operator=(const AuthDatabase &) = delete;

    /// A connection that writes this file, the tables' file attached read-only.
    std::unique_ptr<SQLite::Database> openWriter() const;
    /// Attaches this file read-only to a connection of the tables' file (a reader's).
    void attachTo(SQLite::Database &tablesReader) const;

private:
    const QString _path;
    const QString _tablesPath;
};

}  // namespace tl::backend
