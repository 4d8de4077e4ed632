#pragma once
// The backend side of memory sync: the user's memory notes in "cc_user_memories" (one row per
// note of a project, soft-deleted, with the backend's sequence number as pull cursor) and the
// read-only community notes with their published version.
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "memdir/domain/memory_entry.h"
#include "services/sync/file_sync.h"
#include "utils/json.h"

namespace tl {

class BackendClient;

/// One memory note as synced.
struct RemoteMemoryRow {
    QString slug;       // file name without ".md"
    QString projectId;  // the project whose memory folder holds the note
    QString content;    // the whole file text, frontmatter included
    QDateTime mtime;    // decides conflicts
    bool deleted = false;
    std::optional<qint64> userSeq;  // set on pulled rows only
    bool operator==(const RemoteMemoryRow &) const = default;
};

class MemoryRemoteDataSource {
public:
    virtual ~MemoryRemoteDataSource() = default;
    virtual QCoro::Task<std::vector<RemoteMemoryRow>> pullSinceSeq(qint64 seq, QString userId) = 0;
    /// The user's rows after `seq` as the backend sent them (oldest first, at most `limit`; 0:
    /// all), undecoded.
    virtual QCoro::Task<Json> fetchSinceSeq(qint64 seq, QString userId, int limit) = 0;
    /// Both writes answer the user_seq the backend gave the row, when it says.
    virtual QCoro::Task<std::optional<qint64>> upsert(RemoteMemoryRow row, QString userId) = 0;
    /// With `ifAt`, only while the note's row is at that version.
    virtual QCoro::Task<FileSyncWritten> softDelete(QString projectId, QString slug, QString userId,
                                                    std::optional<qint64> ifAt) = 0;
};

class CommunityMemoryRemoteDataSource {
public:
    virtual ~CommunityMemoryRemoteDataSource() = default;
    /// The published version; none when there is none or it cannot be read.
    virtual QCoro::Task<std::optional<qint64>> readVersion() = 0;
    virtual QCoro::Task<QList<MemoryEntry>> pullAll() = 0;
};

class SupabaseMemoryRemoteDataSource final : public MemoryRemoteDataSource {
public:
    explicit SupabaseMemoryRemoteDataSource(BackendClient *client) : _client(client) {}

    QCoro::Task<std::vector<RemoteMemoryRow>> pullSinceSeq(qint64 seq, QString userId) override;
    QCoro::Task<Json> fetchSinceSeq(qint64 seq, QString userId, int limit) override;
    QCoro::Task<std::optional<qint64>> upsert(RemoteMemoryRow row, QString userId) override;
    QCoro::Task<FileSyncWritten> softDelete(QString projectId, QString slug, QString userId,
                                            std::optional<qint64> ifAt) override;

    /// No row, with the reason, when "mtime" is not an ISO 8601 time text or "slug" is not a text.
    static FileSyncDecoded<RemoteMemoryRow> decodeRow(const Json &row);
    static std::optional<RemoteMemoryRow> parseRow(const Json &row) { return decodeRow(row).value; }

private:
    BackendClient *_client;
};

class SupabaseCommunityMemoryRemoteDataSource final : public CommunityMemoryRemoteDataSource {
public:
    explicit SupabaseCommunityMemoryRemoteDataSource(BackendClient *client) : _client(client) {}

    QCoro::Task<std::optional<qint64>> readVersion() override;
    /// Newest first; rows with an unknown type or a bad "mtime" are skipped.
    QCoro::Task<QList<MemoryEntry>> pullAll() override;

    static std::optional<MemoryEntry> parseEntry(const Json &row);

private:
    BackendClient *_client;
};

}  // namespace tl
