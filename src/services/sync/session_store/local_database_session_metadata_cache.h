#pragma once
// The session summaries of one user in the local database table local_chat_sessions.
#include <QPointer>

#include <memory>

#include "services/sync/session_store/session_metadata_cache.h"

namespace tl {

class LocalDatabase;
struct LocalChatSession;

class LocalDatabaseSessionMetadataCache : public SessionMetadataCache {
public:
    LocalDatabaseSessionMetadataCache(LocalDatabase *database, QString userId);

    QCoro::Task<std::optional<LogOption>> getById(QString sessionId) override;
    QCoro::Task<void> upsert(LogOption meta) override;
    QCoro::Task<std::vector<LogOption>> list() override;
    QCoro::Task<std::vector<LogOption>> listRecent(int limit) override;
    QCoro::Task<QHash<QString, QString>> projectIdsOf(QSet<QString> sessionIds) override;
    QCoro::Task<void> retainOnly(QSet<QString> sessionIds) override;

private:
    static LogOption _rowToMeta(const LocalChatSession &row);
    struct UpsertBatch;
    LocalDatabase &db();
    /// Writes the waiting batches one after another until none is left.
    QCoro::Task<void> _writeBatches();

    QPointer<LocalDatabase> _database;
    QString _userId;
    // Upserts that arrive while a batch is being written wait together for the next one: a
    // pull installing many transcripts at once commits once per batch, not once per session.
    std::shared_ptr<UpsertBatch> _waiting;
    bool _writing = false;
};

}  // namespace tl
