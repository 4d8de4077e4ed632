#pragma once
// Sync of sub-agents' memory files (the files of an agent's folder in the user's, a project's or
// a project's this-machine-only memory) with the backend table cc_agent_memory_files, as one kind
// of the file sync engine (file_sync_service.h). A file is pushed right after a file tool wrote
// or deleted it. Files of the this-machine-only scope are never uploaded, but their deletion is
// sent, so that a copy another device once sent goes too.
//
// Pulled rows come from the backend, so their agent type, file name and project id must each be
// a plain name, and the file they name must lie inside the scope's agent-memory folder with no
// link on the way; any other row is skipped with its reason.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/agent_memory/agent_memory.h"
#include "services/sync/data/agent_memory_remote_data_source.h"
#include "services/sync/file_sync_service.h"

namespace tl {

class LocalDatabase;

class AgentMemorySyncService {
public:
    static inline const QString pendingKind = QStringLiteral("agent_memory_push");
    static inline const QString cursorKey = QStringLiteral("agent_memory.pull_seq");

    AgentMemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<AgentMemoryRemoteDataSource> remote);
    // The steps of its description call back into this object.
    AgentMemorySyncService(const AgentMemorySyncService &) = delete;
    AgentMemorySyncService &operator=(const AgentMemorySyncService &) = delete;

    /// `projectId` is kAgentMemoryGlobalProject for user scope; `scope` is the scope's name.
    /// True when sent or when there is nothing to send; false when queued.
    QCoro::Task<bool> pushFile(QString agentType, QString fileName, QString projectId, QString scope);
    /// True when the tombstone was sent; false when queued.
    QCoro::Task<bool> deleteFile(QString agentType, QString fileName, QString projectId, QString scope);
    /// Sends the queued files as they are now; returns how many entries were handled.
    QCoro::Task<int> drainPending() { return _sync.drainPending(); }
    QCoro::Task<FileSyncPullResult> pull() { return _sync.pull(); }
    void setPullPageSize(int rows) { _sync.setPageSize(rows); }

    static QString scopeName(AgentMemoryScope scope);
    /// "user" and "project" name those scopes; any other text the this-machine-only one.
    static AgentMemoryScope scopeOf(const QString &name);
    /// The outbox entry's row id: scope, project id, agent type and file name as a structure.
    static QString rowIdOf(const RemoteAgentMemoryRow &row);
    /// The file an entry names: the structured form, or the older form of the four names joined
    /// by "|" (exactly four parts); none otherwise.
    static std::optional<RemoteAgentMemoryRow> decodeRowId(const QString &rowId);
    /// The row's file, or why there is none: a name that is not a plain name, a project or
    /// this-machine-only row without a project id, a file outside the scope's folder.
    FileSyncDecoded<QString> localPath(const RemoteAgentMemoryRow &row) const;

private:
    /// A row naming only the file (no content, the current time).
    static RemoteAgentMemoryRow _seed(const QString &agentType, const QString &scope, const QString &projectId,
                                      const QString &fileName);
    static FileSyncDecoded<RemoteAgentMemoryRow> seedOf(const QStringList &parts);
    /// Scope, project id, agent type and file name, spelt as the file's one identity.
    static QStringList identityOf(const RemoteAgentMemoryRow &row);
    FileSyncKind<RemoteAgentMemoryRow> describe(std::shared_ptr<AgentMemoryRemoteDataSource> remote);

    QString _userId;
    FileSyncService<RemoteAgentMemoryRow> _sync;
};

/// The file tools' step for an agent-memory file they wrote (or, with `deleted`, removed): the
/// file goes to the service `service` gives at that moment (none: it stays on this device),
/// user-scoped files under kAgentMemoryGlobalProject.
std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> agentMemoryFileStep(
    std::function<std::shared_ptr<AgentMemorySyncService>()> service, bool deleted);

}  // namespace tl
