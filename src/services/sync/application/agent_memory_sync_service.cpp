#include "services/sync/application/agent_memory_sync_service.h"

#include <QFileInfo>

#include "services/sync/outbox.h"
#include "utils/log.h"

namespace tl {

AgentMemorySyncService::AgentMemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<AgentMemoryRemoteDataSource> remote)
    : _userId(std::move(userId)), _db(db), _remote(std::move(remote)) {}

QString AgentMemorySyncService::scopeName(AgentMemoryScope scope) {
    switch (scope) {
    case AgentMemoryScope::user: return QStringLiteral("user");
    case AgentMemoryScope::project: return QStringLiteral("project");
    case AgentMemoryScope::local: return QStringLiteral("local");
    }
    return QStringLiteral("local");
}

AgentMemoryScope AgentMemorySyncService::scopeOf(const QString &name) {
    if (name == QLatin1String("user")) return AgentMemoryScope::user;
    if (name == QLatin1String("project")) return AgentMemoryScope::project;
    return AgentMemoryScope::local;
}

RemoteAgentMemoryRow AgentMemorySyncService::_seed(const QString &agentType, const QString &scope, const QString &projectId,
                                                   const QString &fileName) {
    RemoteAgentMemoryRow r;
    r.projectId = projectId;
    r.scope = scopeName(scopeOf(scope));
    r.agentType = sanitizeAgentTypeForPath(agentType);
    r.fileName = fileName;
    r.mtime = QDateTime::currentDateTimeUtc();
    return r;
}

QString AgentMemorySyncService::rowIdOf(const RemoteAgentMemoryRow &row) {
    return QStringList{row.scope, row.projectId, row.agentType, row.fileName}.join(u'|');
}

std::optional<RemoteAgentMemoryRow> AgentMemorySyncService::decodeRowId(const QString &rowId) {
    const QStringList parts = rowId.split(u'|');
    if (parts.size() != 4) return std::nullopt;
    return _seed(parts[2], parts[0], parts[1], parts[3]);
}

std::optional<QString> AgentMemorySyncService::localPath(const RemoteAgentMemoryRow &row) const {
    const AgentMemoryScope scope = scopeOf(row.scope);
    // A project or this-machine-only row without a plain project id is skipped like any row
    // whose names lead elsewhere: one such row must not stop the pull of all the others.
    if (scope != AgentMemoryScope::user && !isPlainSyncName(row.projectId)) return std::nullopt;
    const QString agentDir = getAgentMemoryDir(row.agentType, scope, row.projectId, _userId);
    const QString agent = sanitizeAgentTypeForPath(row.agentType);
    if (!isPlainSyncName(agent) || !isPlainSyncName(row.fileName)) return std::nullopt;
    // The scope's "agent-memory" (or "agent-memory-local") folder holds the agent's folder.
    return fileSyncPathInside(QFileInfo(agentDir).path(), {agent, row.fileName});
}

std::optional<RemoteAgentMemoryRow> AgentMemorySyncService::readLocalRow(const RemoteAgentMemoryRow &seed) const {
    const AgentMemoryScope scope = scopeOf(seed.scope);
    if (scope == AgentMemoryScope::local) return std::nullopt;  // stays on this machine
    const std::optional<QString> path = localPath(seed);
    if (!path) return std::nullopt;
    const std::optional<LocalSyncFile> file = readLocalSyncFile(*path);
    if (!file) return std::nullopt;
    RemoteAgentMemoryRow row = seed;
    if (scope == AgentMemoryScope::user) row.projectId = kAgentMemoryGlobalProject;
    row.content = file->content;
    row.mtime = file->mtime;
    row.deleted = false;
    return row;
}

QCoro::Task<void> AgentMemorySyncService::upsertRemote(RemoteAgentMemoryRow row) {
    auto up = _remote->upsert(std::move(row), _userId);
    co_await std::move(up);
}

QCoro::Task<void> AgentMemorySyncService::deleteRemote(RemoteAgentMemoryRow row) {
    auto del = _remote->softDelete(std::move(row), _userId);
    co_await std::move(del);
}

QCoro::Task<void> AgentMemorySyncService::enqueue(RemoteAgentMemoryRow row) {
    auto task = enqueueFileSyncOp(_db, _userId, pendingKind, rowIdOf(row));
    co_await std::move(task);
}

QCoro::Task<bool> AgentMemorySyncService::pushFile(QString agentType, QString fileName, QString projectId, QString scope) {
    const RemoteAgentMemoryRow seed = _seed(agentType, scope, projectId, fileName);
    const std::optional<RemoteAgentMemoryRow> local = readLocalRow(seed);  // a file that cannot be read fails the push
    if (!local) co_return true;
    auto sending = sendOrQueue([this, row = *local] { return upsertRemote(row); }, [this, seed] { return enqueue(seed); },
                               [name = seed.fileName](const std::exception &e) {
                                   logLine(QStringLiteral("[sync/agent-memory] push of %1 queued: %2").arg(name, QString::fromUtf8(e.what())));
                               });
    co_return co_await std::move(sending);
}

QCoro::Task<bool> AgentMemorySyncService::deleteFile(QString agentType, QString fileName, QString projectId, QString scope) {
    const RemoteAgentMemoryRow seed = _seed(agentType, scope, projectId, fileName);
    auto sending = sendOrQueue([this, seed] { return deleteRemote(seed); }, [this, seed] { return enqueue(seed); });
    co_return co_await std::move(sending);
}

QCoro::Task<int> AgentMemorySyncService::drainPending() {
    auto draining = drainOutbox(_db, _userId, {pendingKind}, [this](PendingOp op) -> QCoro::Task<void> {
        const std::optional<RemoteAgentMemoryRow> seed = decodeRowId(op.rowId);
        if (!seed) co_return;  // an entry that names no file: dropped
        if (const auto local = readLocalRow(*seed)) {
            auto up = upsertRemote(*local);
            co_await std::move(up);
        } else {
            auto del = deleteRemote(*seed);
            co_await std::move(del);
        }
    });
    co_return co_await std::move(draining);
}

bool AgentMemorySyncService::applyRow(const RemoteAgentMemoryRow &row) {
    const std::optional<QString> target = localPath(row);
    if (!target) {
        logLine(QStringLiteral("[sync/agent-memory] skipped a pulled file: its names lead outside the agent-memory folder"));
        return false;
    }
    const FileSyncApplied applied = applyFileByMtime(*target, row.content, row.mtime, row.deleted,
                                                     [this, &row] { return localPath(row).has_value(); });
    return applied != FileSyncApplied::unchanged;
}

QCoro::Task<FileSyncPullResult> AgentMemorySyncService::pull() {
    auto pulling = pullFileSyncRowsAfterCursor<RemoteAgentMemoryRow>(
        _db, _userId, cursorKey, [this](qint64 cursor) { return _remote->pullSinceSeq(cursor, _userId); },
        [this](const RemoteAgentMemoryRow &row) { return applyRow(row); }, QStringLiteral("[sync/agent-memory]"));
    co_return co_await std::move(pulling);
}

std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> agentMemoryFileStep(
    std::function<std::shared_ptr<AgentMemorySyncService>()> service, bool deleted) {
    return [service, deleted](AgentMemoryPathInfo file) -> QCoro::Task<void> {
        // Held by the frame until the push ends.
        const std::shared_ptr<AgentMemorySyncService> sync = service ? service() : nullptr;
        if (!sync) co_return;
        const QString projectId = file.projectId.value_or(kAgentMemoryGlobalProject);
        const QString scope = AgentMemorySyncService::scopeName(file.scope);
        if (deleted) {
            auto step = sync->deleteFile(file.agentType, file.fileName, projectId, scope);
            co_await std::move(step);
        } else {
            auto step = sync->pushFile(file.agentType, file.fileName, projectId, scope);
            co_await std::move(step);
        }
    };
}

}  // namespace tl
