#pragma once
// Sync of sub-agents' memory files (the files of an agent's folder in the user's, a project's or
// a project's this-machine-only memory) with the backend table cc_agent_memory_files. A file is
// pushed right after a file tool wrote or deleted it; a push the backend cannot take now waits
// in the outbox (one entry per file, naming the file only: the drain sends what the file holds
// then). A pull applies the rows after the stored cursor by last-writer-wins on modification
// times. Files of the this-machine-only scope are never uploaded, but their deletion is sent, so
// that a copy another device once sent goes too.
//
// Pulled rows come from the backend, so their agent type, file name and project id must each be
// a plain name, and the file they name must lie inside the scope's agent-memory folder with no
// link on the way; a row that fails is skipped.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/agent_memory/agent_memory.h"
#include "services/sync/data/agent_memory_remote_data_source.h"
#include "services/sync/file_sync.h"

namespace tl {

class LocalDatabase;

class AgentMemorySyncService {
public:
    static inline const QString pendingKind = QStringLiteral("agent_memory_push");
    static inline const QString cursorKey = QStringLiteral("agent_memory.pull_seq");

    AgentMemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<AgentMemoryRemoteDataSource> remote);

    /// `projectId` is kAgentMemoryGlobalProject for user scope; `scope` is the scope's name.
    /// True when sent or when there is nothing to send; false when queued.
    QCoro::Task<bool> pushFile(QString agentType, QString fileName, QString projectId, QString scope);
    /// True when the tombstone was sent; false when queued.
    QCoro::Task<bool> deleteFile(QString agentType, QString fileName, QString projectId, QString scope);
    /// Sends the queued files as they are now; returns how many entries were handled.
    QCoro::Task<int> drainPending();
    QCoro::Task<FileSyncPullResult> pull();

    static QString scopeName(AgentMemoryScope scope);
    /// "user" and "project" name those scopes; any other text the this-machine-only one.
    static AgentMemoryScope scopeOf(const QString &name);
    /// A row naming only the file (no content, the current time).
    static RemoteAgentMemoryRow _seed(const QString &agentType, const QString &scope, const QString &projectId,
                                      const QString &fileName);
    /// Scope, "|", project id, "|", agent type, "|", file name.
    static QString rowIdOf(const RemoteAgentMemoryRow &row);
    /// None unless the text splits at "|" into exactly four parts.
    static std::optional<RemoteAgentMemoryRow> decodeRowId(const QString &rowId);
    /// The row's file, or none when its names are not plain names or the file would not lie
    /// inside the scope's agent-memory folder. Throws ToolArgumentError for a project or
    /// this-machine-only row without a project id.
    std::optional<QString> localPath(const RemoteAgentMemoryRow &row) const;

private:
    std::optional<RemoteAgentMemoryRow> readLocalRow(const RemoteAgentMemoryRow &seed) const;
    QCoro::Task<void> upsertRemote(RemoteAgentMemoryRow row);
    QCoro::Task<void> deleteRemote(RemoteAgentMemoryRow row);
    QCoro::Task<void> enqueue(RemoteAgentMemoryRow row);
    bool applyRow(const RemoteAgentMemoryRow &row);

    QString _userId;
    LocalDatabase *_db;
    std::shared_ptr<AgentMemoryRemoteDataSource> _remote;
};

/// The file tools' step for an agent-memory file they wrote (or, with `deleted`, removed): the
/// file goes to the service `service` gives at that moment (none: it stays on this device),
/// user-scoped files under kAgentMemoryGlobalProject.
std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> agentMemoryFileStep(
    std::function<std::shared_ptr<AgentMemorySyncService>()> service, bool deleted);

}  // namespace tl
