#pragma once
// Memory notes shared by all of the user's machines, as one kind of the file sync engine
// (file_sync_service.h): every note of every project is mirrored as one row of the backend; a
// local change is pushed at once, a sync pass pulls the rows changed since the stored cursor.
// A note holding a credential never leaves this machine. Besides, the community notes published
// for everyone are reinstalled whenever their version rises.
//
// Pulled rows come from the backend, so their project id and slug are checked before they name
// a folder or file: a plain name each, and the file must lie inside the user's own tree with no
// link on the way. Any other row is skipped with its reason.
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "memdir/application/memory_service.h"
#include "memdir/sync/memory_remote_data_source.h"
#include "services/sync/file_sync_service.h"

namespace tl {

class LocalDatabase;
class MemoryRepository;

using MemorySyncPullResult = FileSyncPullResult;

class MemorySyncService {
public:
    using StoreLookup = std::function<std::shared_ptr<MemoryRepository>(const QString &projectId)>;

    static inline const QString pendingKind = QStringLiteral("memory_push");
    static inline const QString cursorKey = QStringLiteral("memory.pull_seq");
    static inline const QString schemaKey = QStringLiteral("memory.schema_version");
    static inline const QString communityVersionKey = QStringLiteral("memory.community_version");
    static inline const QString sharedScope = QStringLiteral("_shared");

    /// `storeFor` gives a project's memory store (none: the service's own store is used).
    MemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<MemoryRemoteDataSource> remote,
                      std::shared_ptr<MemoryRepository> store, StoreLookup storeFor = {},
                      std::shared_ptr<CommunityMemoryRemoteDataSource> community = nullptr);
    // The steps of its description call back into this object.
    MemorySyncService(const MemorySyncService &) = delete;
    MemorySyncService &operator=(const MemorySyncService &) = delete;

    const QString &userId() const { return _userId; }

    /// True when pushed, when there is nothing to push, or when the note is withheld because it
    /// holds a secret; false when the upload failed and the note was queued.
    QCoro::Task<bool> pushFile(QString projectId, QString slug);
    /// False when the deletion could not be sent and was queued.
    QCoro::Task<bool> deleteFile(QString projectId, QString slug);
    /// Applies the rows after the cursor; ok false when the rows could not be fetched or one
    /// could not be written.
    QCoro::Task<MemorySyncPullResult> pull() { return _sync.pull(); }
    /// Sends the queued notes as they are now; returns how many entries were handled.
    QCoro::Task<int> drainPending() { return _sync.drainPending(); }
    /// Once per user and database: reset the cursor and push every local note.
    QCoro::Task<void> ensureMigrated();
    QCoro::Task<int> rePushAll();
    /// Reinstalls the community notes when the published version is newer; the number installed.
    QCoro::Task<int> pullCommunity();

    // ---- hooks of the file sync ----
    /// The note's file, or none when the project id or slug is not a plain name or the path
    /// would leave the user's memory folder of the project. `create` makes the folder.
    std::optional<QString> localPath(const RemoteMemoryRow &row, bool create = false) const;
    std::optional<RemoteMemoryRow> readLocalRow(const RemoteMemoryRow &row) const { return _sync.readLocalRow(row); }
    static bool shouldPush(const RemoteMemoryRow &row);
    /// The note an outbox entry names: the structured form, or the older "project|slug" split at
    /// the first bar (none when the bar is missing, first or last).
    static std::optional<RemoteMemoryRow> decodeRowId(const QString &text);
    /// A project id or slug that may name a folder or file: not empty, not "." or "..", no path
    /// separator, colon or control character, at most 200 characters.
    static bool isPlainName(const QString &name) { return isPlainSyncName(name); }

private:
    static RemoteMemoryRow _seed(const QString &projectId, const QString &slug);

    FileSyncKind<RemoteMemoryRow> describe(std::shared_ptr<MemoryRemoteDataSource> remote);
    static FileSyncDecoded<RemoteMemoryRow> seedOf(const QStringList &parts);
    static std::optional<QStringList> legacyParts(const QString &rowId);
    std::shared_ptr<MemoryRepository> storeOf(const QString &projectId) const;

    QString _userId;
    LocalDatabase *_db;
    std::shared_ptr<MemoryRepository> _store;
    StoreLookup _storeFor;
    std::shared_ptr<CommunityMemoryRemoteDataSource> _community;
    FileSyncService<RemoteMemoryRow> _sync;
};

/// The memory service's sync hook over one project's sync service (resolved at each call, so
/// a hook made before sync starts still reaches it; none: the change stays local).
class MemorySyncServiceHook final : public MemorySyncHook {
public:
    using ServiceLookup = std::function<std::shared_ptr<MemorySyncService>(const QString &projectId)>;
    explicit MemorySyncServiceHook(ServiceLookup service) : _service(std::move(service)) {}
    QCoro::Task<void> onSaved(MemoryEntry entry, QString projectId) override;
    QCoro::Task<void> onForgotten(QString slug, QString projectId) override;

private:
    ServiceLookup _service;
};

}  // namespace tl
