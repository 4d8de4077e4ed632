/*
 * Describes agent memory files to the generic file sync engine and converts between rows, queue
 * ids and local paths. `describe` builds the set of steps that the engine `_sync` calls back,
 * while `pushFile` and `deleteFile` build a seed row that names the file and hand it to the
 * engine. Scope and agent names go through the same normalising helpers on the way in and out, so
 * that different spellings of a file meet in one identity. `agentMemoryFileStep` wraps push and
 * deletion for the file tools.
 */
#include "services/sync/application/agent_memory_sync_service.h"

#include <QFileInfo>

#include "utils/errors.h"

namespace tl {

// `_userId` has to be initialised before `_sync`, which is built from it. `describe` runs before
// `_sync` exists, so it may capture `this` but must not touch the engine.
AgentMemorySyncService::AgentMemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<AgentMemoryRemoteDataSource> remote)
    : _userId(std::move(userId)), _sync(_userId, db, describe(std::move(remote))) {}

// Each step that talks to the backend holds its own copy of the shared pointer, which keeps the
// data source alive as long as the steps are.
FileSyncKind<RemoteAgentMemoryRow> AgentMemorySyncService::describe(std::shared_ptr<AgentMemoryRemoteDataSource> remote) {
    auto k = FileSyncKind<RemoteAgentMemoryRow>::named(
        QStringLiteral("[sync/agent-memory]"), cursorKey, QStringLiteral("agent_memory.version:"),
        {pendingKind}, &RemoteAgentMemoryRow::mtime);
    k.opIdOf = [](const RemoteAgentMemoryRow &row) { return FileSyncOpId{pendingKind, identityOf(row)}; };
    k.seedOf = [](const QString &, const QStringList &parts) { return seedOf(parts); };
    // An id such as "project|p1|coder|notes.md" splits into the four parts in the order `seedOf`
    // expects; a wrong number of parts is turned away there, not here.
    k.legacyParts = [](const QString &, const QString &rowId) -> std::optional<QStringList> { return rowId.split(u'|'); };
    k.target = [this](const RemoteAgentMemoryRow &row, bool) { return localPath(row); };
    k.sentIdentity = [](const RemoteAgentMemoryRow &seed) -> std::optional<RemoteAgentMemoryRow> {
        const AgentMemoryScope scope = scopeOf(seed.scope);
        if (scope == AgentMemoryScope::local) return std::nullopt;  // stays on this machine
        RemoteAgentMemoryRow row = seed;
        // Whatever project id the seed held, a user-scoped file goes out under the global one,
        // matching `identityOf`.
        if (scope == AgentMemoryScope::user) row.projectId = kAgentMemoryGlobalProject;
        return row;
    };
    k.upsert = [this, remote](RemoteAgentMemoryRow row) { return remote->upsert(std::move(row), _userId); };
    k.softDelete = [this, remote](RemoteAgentMemoryRow row, std::optional<qint64> ifAt) {
        return remote->softDelete(std::move(row), _userId, ifAt);
    };
    k.fetchAfter = [this, remote](qint64 cursor, int limit) { return remote->fetchSinceSeq(cursor, _userId, limit); };
    k.decode = [](const Json &row) { return SupabaseAgentMemoryRemoteDataSource::decodeRow(row); };
    return k;
}

QString AgentMemorySyncService::scopeName(AgentMemoryScope scope) {
    switch (scope) {
    case AgentMemoryScope::user: return QStringLiteral("user");
    case AgentMemoryScope::project: return QStringLiteral("project");
    case AgentMemoryScope::local: return QStringLiteral("local");
    }
    // Reached only by a value outside the enum, which then counts as the scope that is not
    // uploaded.
    return QStringLiteral("local");
}

AgentMemoryScope AgentMemorySyncService::scopeOf(const QString &name) {
    if (name == QLatin1String("user")) return AgentMemoryScope::user;
    if (name == QLatin1String("project")) return AgentMemoryScope::project;
    // The cautious fallback: a scope name this code does not know, say "team", becomes local, and
    // `sentIdentity` holds local files back from upload.
    return AgentMemoryScope::local;
}

RemoteAgentMemoryRow AgentMemorySyncService::_seed(const QString &agentType, const QString &scope, const QString &projectId,
                                                   const QString &fileName) {
    RemoteAgentMemoryRow r;
    r.projectId = projectId;
    // The round trip through the enum replaces an unknown name by "local", so the seed carries one
    // of the three known names.
    r.scope = scopeName(scopeOf(scope));
    r.agentType = sanitizeAgentTypeForPath(agentType);
    r.fileName = fileName;
    r.mtime = QDateTime::currentDateTimeUtc();
    return r;
}

FileSyncDecoded<RemoteAgentMemoryRow> AgentMemorySyncService::seedOf(const QStringList &parts) {
    if (parts.size() != 4)
        return FileSyncDecoded<RemoteAgentMemoryRow>::skip(QStringLiteral("the entry does not name scope, project, agent and file"));
    // The stored order differs from the parameter order: {"project", "p1", "coder", "notes.md"}
    // becomes _seed("coder", "project", "p1", "notes.md").
    return {_seed(parts[2], parts[0], parts[1], parts[3]), {}};
}

QStringList AgentMemorySyncService::identityOf(const RemoteAgentMemoryRow &row) {
    // One file, one identity, however a row spells it: user-scoped files belong to no project
    // (older devices sent them with an empty one), any unknown scope is this machine's own.
    const AgentMemoryScope scope = scopeOf(row.scope);
    // `seedOf` reads the parts back by position, so a change of this order would misread entries
    // already queued.
    return {scopeName(scope), scope == AgentMemoryScope::user ? kAgentMemoryGlobalProject : row.projectId,
            sanitizeAgentTypeForPath(row.agentType), row.fileName};
}

QString AgentMemorySyncService::rowIdOf(const RemoteAgentMemoryRow &row) { return encodeFileSyncOpId(identityOf(row)); }

std::optional<RemoteAgentMemoryRow> AgentMemorySyncService::decodeRowId(const QString &rowId) {
    // Text that is not in the structured form is tried as the older one. A file name containing
    // "|" makes five parts there, as in "project|p1|coder|a|b.md", and yields no row.
    return seedOf(decodeFileSyncOpId(rowId).value_or(rowId.split(u'|'))).value;
}

FileSyncDecoded<QString> AgentMemorySyncService::localPath(const RemoteAgentMemoryRow &row) const {
    using Path = FileSyncDecoded<QString>;
    const AgentMemoryScope scope = scopeOf(row.scope);
    // User-scoped rows are excused because their project id may be empty; `identityOf` replaces it
    // in any case.
    if (scope != AgentMemoryScope::user && !isPlainSyncName(row.projectId))
        return Path::skip(QStringLiteral("a %1-scope file without a plain project id").arg(scopeName(scope)));
    // The sanitised name is the one checked, because it is also the folder name used in the path
    // below.
    const QString agent = sanitizeAgentTypeForPath(row.agentType);
    if (!isPlainSyncName(agent)) return Path::skip(QStringLiteral("the agent type is not a plain name"));
    if (!isPlainSyncName(row.fileName)) return Path::skip(QStringLiteral("the file name is not a plain name"));
    const QString agentDir = getAgentMemoryDir(row.agentType, scope, row.projectId, _userId);
    // The scope's "agent-memory" (or "agent-memory-local") folder holds the agent's folder.
    const std::optional<QString> path = fileSyncPathInside(QFileInfo(agentDir).path(), {agent, row.fileName});
    if (!path) return Path::skip(QStringLiteral("the file would lie outside the agent-memory folder"));
    return {path, {}};
}

QCoro::Task<bool> AgentMemorySyncService::pushFile(QString agentType, QString fileName, QString projectId, QString scope) {
    auto push = _sync.pushOne(_seed(agentType, scope, projectId, fileName));
    const auto pushed = co_await std::move(push);
    co_return pushed.sent;
}

QCoro::Task<bool> AgentMemorySyncService::deleteFile(QString agentType, QString fileName, QString projectId, QString scope) {
    auto push = _sync.pushDelete(_seed(agentType, scope, projectId, fileName));
    co_return co_await std::move(push);
}

std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> agentMemoryFileStep(
    std::function<std::shared_ptr<AgentMemorySyncService>()> service, bool deleted) {
    // The captures belong to the closure, not to the coroutine's frame. A QCoro task starts at
    // once and both captures are read before the first suspension, so a push under way does not
    // depend on the closure.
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
