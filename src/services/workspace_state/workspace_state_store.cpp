#include "services/workspace_state/workspace_state_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <SQLiteCpp/SQLiteCpp.h>

#include "services/sync/session_store/session_paths.h"
#include "utils/file_tools_sandbox.h"
#include "utils/errors.h"

namespace tl {

WorkspaceStateStore::WorkspaceStateStore(QString userId, QString projectId, QString rootPath)
    : _userId(std::move(userId)), _projectId(std::move(projectId)), _rootPath(std::move(rootPath)) {}

WorkspaceStateStore::~WorkspaceStateStore() = default;

QString WorkspaceStateStore::databasePath(const QString &userId, const QString &projectId, const QString &rootPath) {
    if (!userId.isEmpty() && !SessionPaths::isPlainName(userId)) throw ArgumentError(QStringLiteral("userId is not a plain name"));
    if (!SessionPaths::isPlainName(projectId)) throw ArgumentError(QStringLiteral("projectId is not a plain name"));
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(rootPath.toUtf8(), QCryptographicHash::Md5).toHex());
    return FileToolsSandbox::workspaceStateDbPath(userId, projectId, hash);
}

SQLite::Database *WorkspaceStateStore::_open(bool create) {
    if (_disposed) throw StateError(QStringLiteral("WorkspaceStateStore used after dispose"));
    if (_db) return _db.get();
    if (_openError) throw StateError(*_openError);
    try {
        const QString path = databasePath(_userId, _projectId, _rootPath);
        // A workspace nothing was stored for has no file until its first write: making one costs
        // a few disk syncs, which a new user's first page (or a start) would wait for.
        if (!create && !QFileInfo::exists(path)) return nullptr;
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            throw StateError(QStringLiteral("Cannot create folder ") + QFileInfo(path).absolutePath());
        auto db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db->setBusyTimeout(5000);  // another store of the same project writing: wait rather than fail
        db->exec("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT PRIMARY KEY, value TEXT)");
        _db = std::move(db);
        return _db.get();
    } catch (const std::exception &e) {
        _openError = QString::fromUtf8(e.what());
        throw StateError(*_openError);
    }
}

QCoro::Task<std::optional<QString>> WorkspaceStateStore::getString(QString key) {
    SQLite::Database *db = _open(false);
    if (!db) co_return std::nullopt;
    SQLite::Statement query(*db, "SELECT value FROM ItemTable WHERE key = ?");
    query.bind(1, key.toStdString());
    if (!query.executeStep() || query.getColumn(0).isNull()) co_return std::nullopt;
    co_return QString::fromStdString(query.getColumn(0).getString());
}

QCoro::Task<void> WorkspaceStateStore::setString(QString key, QString value) {
    SQLite::Statement statement(
        *_open(true), "INSERT INTO ItemTable (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    statement.bind(1, key.toStdString());
    statement.bind(2, value.toStdString());
    statement.exec();
    co_return;
}

void WorkspaceStateStore::dispose() {
    _db.reset();
    _disposed = true;
}

}  // namespace tl
