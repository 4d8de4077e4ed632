#pragma once
// A key/value store in its own SQLite file per workspace (user, project, workspace folder):
// the coding workspace keeps its open tabs ("editorpart.state") and explorer tree
// ("workbench.view.explorer") here.
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace SQLite {
class Database;
}

namespace tl {

class WorkspaceStateStore {
public:
    /// Nothing is opened until the first read or write.
    WorkspaceStateStore(QString userId, QString projectId, QString rootPath);
    ~WorkspaceStateStore();
    WorkspaceStateStore(const WorkspaceStateStore &) = delete;
    WorkspaceStateStore &operator=(const WorkspaceStateStore &) = delete;

    const QString &userId() const { return _userId; }
    const QString &projectId() const { return _projectId; }
    const QString &rootPath() const { return _rootPath; }

    /// The database file: <root>/[user_<uid>/]projects/<pid>/<md5 of the root path>/workspace_state.db.
    static QString databasePath(const QString &userId, const QString &projectId, const QString &rootPath);

    /// The stored text, or none (also when nothing was ever written: no file is made for a
    /// read). Errors of opening or reading reach the caller.
    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<void> setString(QString key, QString value);
    /// Closes the database; the store is not used again (a later call throws StateError).
    void dispose();

private:
    /// The open database; none when `create` is false and the file does not exist yet.
    SQLite::Database *_open(bool create);

    QString _userId;
    QString _projectId;
    QString _rootPath;
    std::unique_ptr<SQLite::Database> _db;
    std::optional<QString> _openError;  // a failed open is shared by every later call
    bool _disposed = false;
};

}  // namespace tl
