#pragma once
// The backend side of sub-agents' memory files: the user's rows of "cc_agent_memory_files",
// one per file of an agent's folder in one scope, soft-deleted, with the backend's sequence
// number as pull cursor. A row has no id of its own: user, project, scope, agent type and file
// name are its identity.
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/sync/file_sync.h"
#include "utils/json.h"

namespace tl {

class BackendClient;

/// The project id of user-scoped files, which belong to no project.
inline const QString kAgentMemoryGlobalProject = QStringLiteral("__global__");

/// One agent-memory file as synced.
struct RemoteAgentMemoryRow {
    QString projectId;  // kAgentMemoryGlobalProject for user-scoped memory
    QString scope;      // "user", "project" or "local"
    QString agentType;  // with every ":" replaced by "-"
    QString fileName;
    QString content;    // the whole file as UTF-8 text
    QDateTime mtime;    // decides conflicts
    bool deleted = false;
    std::optional<qint64> userSeq;  // set on pulled rows only
    bool operator==(const RemoteAgentMemoryRow &) const = default;
};

class AgentMemoryRemoteDataSource {
public:
    virtual ~AgentMemoryRemoteDataSource() = default;
    /// The user's rows with a user_seq above `seq`, in ascending user_seq, unpaged.
    virtual QCoro::Task<std::vector<RemoteAgentMemoryRow>> pullSinceSeq(qint64 seq, QString userId) = 0;
    /// The same rows as the backend sent them, at most `limit` (0: all), undecoded.
    virtual QCoro::Task<Json> fetchSinceSeq(qint64 seq, QString userId, int limit) = 0;
    /// Both writes answer the user_seq the backend gave the row, when it says.
    virtual QCoro::Task<std::optional<qint64>> upsert(RemoteAgentMemoryRow row, QString userId) = 0;
    /// A tombstone for the file the row names: empty content, the current time, deleted.
    /// With `ifAt`, only while the file's row is at that version.
    virtual QCoro::Task<FileSyncWritten> softDelete(RemoteAgentMemoryRow row, QString userId, std::optional<qint64> ifAt) = 0;
};

class SupabaseAgentMemoryRemoteDataSource final : public AgentMemoryRemoteDataSource {
public:
    explicit SupabaseAgentMemoryRemoteDataSource(BackendClient *client) : _client(client) {}

    QCoro::Task<std::vector<RemoteAgentMemoryRow>> pullSinceSeq(qint64 seq, QString userId) override;
    QCoro::Task<Json> fetchSinceSeq(qint64 seq, QString userId, int limit) override;
    QCoro::Task<std::optional<qint64>> upsert(RemoteAgentMemoryRow row, QString userId) override;
    QCoro::Task<FileSyncWritten> softDelete(RemoteAgentMemoryRow row, QString userId, std::optional<qint64> ifAt) override;

    /// No row, with the reason, when "mtime" is not a time text, "scope" is missing, or
    /// "agent_type" or "file_name" is not a text. A missing project id is
    /// kAgentMemoryGlobalProject.
    static FileSyncDecoded<RemoteAgentMemoryRow> decodeRow(const Json &row);

private:
    BackendClient *_client;
};

}  // namespace tl
