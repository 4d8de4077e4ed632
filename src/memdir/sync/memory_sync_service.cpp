#include "memdir/sync/memory_sync_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "memdir/data/secret_scanner.h"
#include "memdir/domain/memory_repository.h"
#include "services/sync/local_database.h"
#include "services/sync/outbox.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {

namespace {

bool memorySyncWithin(const QString &inner, const QString &outer) {
    return !outer.isEmpty() && inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

}  // namespace

MemorySyncService::MemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<MemoryRemoteDataSource> remote,
                                     std::shared_ptr<MemoryRepository> store, StoreLookup storeFor,
                                     std::shared_ptr<CommunityMemoryRemoteDataSource> community)
    : _userId(std::move(userId)),
      _db(db),
      _remote(std::move(remote)),
      _store(std::move(store)),
      _storeFor(std::move(storeFor)),
      _community(std::move(community)) {}

RemoteMemoryRow MemorySyncService::_seed(const QString &projectId, const QString &slug) {
    RemoteMemoryRow r;
    r.slug = slug;
    r.projectId = projectId;
    r.mtime = QDateTime::currentDateTimeUtc();
    return r;
}

std::optional<RemoteMemoryRow> MemorySyncService::decodeRowId(const QString &text) {
    const qsizetype bar = text.indexOf(u'|');
    if (bar <= 0 || bar == text.size() - 1) return std::nullopt;
    return _seed(text.left(bar), text.mid(bar + 1));
}

bool MemorySyncService::shouldPush(const RemoteMemoryRow &row) { return !containsSecrets(row.content); }

std::optional<QString> MemorySyncService::localPath(const RemoteMemoryRow &row, bool create) const {
    // The index is rebuilt locally and never travels; any other name must be a plain file name.
    if (!isPlainName(row.projectId) || !isPlainName(row.slug) || row.slug.compare(QLatin1String("MEMORY"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    const QString dir = FileToolsSandbox::projectMemoryPath(_userId, row.projectId);
    if (create && !QDir().mkpath(dir)) return std::nullopt;
    const QString file = dir + u'/' + row.slug + QStringLiteral(".md");
    if (!QFileInfo::exists(dir)) return file;  // nothing on disk yet: nothing to follow
    // Whatever exists on the way must stay inside the user's projects folder: a link in the
    // tree could lead a remote name anywhere.
    const QString projects = QFileInfo(FileToolsSandbox::userRootPath(_userId) + QStringLiteral("/projects")).canonicalFilePath();
    const QString canonicalDir = QFileInfo(dir).canonicalFilePath();
    if (!memorySyncWithin(canonicalDir, projects)) return std::nullopt;
    if (canonicalDir != projects + u'/' + row.projectId + QStringLiteral("/memory")) return std::nullopt;
    const QFileInfo target(file);
    if (target.isSymLink() || (target.exists() && !target.isFile())) return std::nullopt;
    return canonicalDir + u'/' + row.slug + QStringLiteral(".md");
}

std::optional<RemoteMemoryRow> MemorySyncService::readLocalRow(const RemoteMemoryRow &row) const {
    const std::optional<QString> path = localPath(row);
    if (!path) return std::nullopt;
    const std::optional<LocalSyncFile> file = readLocalSyncFile(*path);
    if (!file) return std::nullopt;
    RemoteMemoryRow local;
    local.slug = row.slug;
    local.projectId = row.projectId;
    local.content = file->content;
    local.mtime = file->mtime;
    local.deleted = false;
    return local;
}

std::shared_ptr<MemoryRepository> MemorySyncService::storeOf(const QString &projectId) const {
    std::shared_ptr<MemoryRepository> store = _storeFor ? _storeFor(projectId) : nullptr;
    return store ? store : _store;
}

void MemorySyncService::afterWrite(const RemoteMemoryRow &row) {
    // The pulled note joins the project's index at once, as a local write would.
    if (const auto store = storeOf(row.projectId)) store->rebuildIndex(MemoryScope::user);
}

void MemorySyncService::afterRemove(const RemoteMemoryRow &row) {
    if (const auto store = storeOf(row.projectId)) store->rebuildIndex(MemoryScope::user);
}

QCoro::Task<void> MemorySyncService::upsertRemote(RemoteMemoryRow row) {
    auto up = _remote->upsert(std::move(row), _userId);
    co_await std::move(up);
}

QCoro::Task<void> MemorySyncService::deleteRemote(RemoteMemoryRow row) {
    auto del = _remote->softDelete(row.projectId, row.slug, _userId);
    co_await std::move(del);
}

QCoro::Task<void> MemorySyncService::enqueue(RemoteMemoryRow row) {
    auto task = enqueueFileSyncOp(_db, _userId, pendingKind, row.projectId + u'|' + row.slug);
    co_await std::move(task);
}

QCoro::Task<bool> MemorySyncService::pushOne(RemoteMemoryRow seed) {
    const std::optional<RemoteMemoryRow> local = readLocalRow(seed);
    if (!local) co_return true;
    if (!shouldPush(*local)) {
        logLine(QStringLiteral("[memory/sync] %1 kept on this device: it holds a secret").arg(seed.slug));
        co_return true;
    }
    auto sending = sendOrQueue([this, row = *local] { return upsertRemote(row); }, [this, seed] { return enqueue(seed); },
                               [slug = seed.slug](const std::exception &e) {
                                   logLine(QStringLiteral("[memory/sync] push of %1 queued: %2").arg(slug, QString::fromUtf8(e.what())));
                               });
    co_return co_await std::move(sending);
}

QCoro::Task<bool> MemorySyncService::pushDelete(RemoteMemoryRow seed) {
    auto sending = sendOrQueue([this, seed] { return deleteRemote(seed); }, [this, seed] { return enqueue(seed); });
    co_return co_await std::move(sending);
}

QCoro::Task<bool> MemorySyncService::pushFile(QString projectId, QString slug) {
    auto push = pushOne(_seed(projectId, slug));
    co_return co_await std::move(push);
}

QCoro::Task<bool> MemorySyncService::deleteFile(QString projectId, QString slug) {
    auto push = pushDelete(_seed(projectId, slug));
    co_return co_await std::move(push);
}

QCoro::Task<int> MemorySyncService::drainPending() {
    auto draining = drainOutbox(_db, _userId, {pendingKind}, [this](PendingOp op) -> QCoro::Task<void> {
        const std::optional<RemoteMemoryRow> seed = decodeRowId(op.rowId);
        if (!seed) co_return;  // an entry that names no note: dropped
        if (const auto local = readLocalRow(*seed)) {
            if (!shouldPush(*local)) co_return;
            auto up = upsertRemote(*local);
            co_await std::move(up);
        } else {
            auto del = deleteRemote(*seed);
            co_await std::move(del);
        }
    });
    co_return co_await std::move(draining);
}

bool MemorySyncService::applyRow(const RemoteMemoryRow &row) {
    const std::optional<QString> target = localPath(row, !row.deleted);
    if (!target) {
        logLine(QStringLiteral("[memory/sync] skipped a pulled note: its project or name is not a plain name"));
        return false;
    }
    switch (applyFileByMtime(*target, row.content, row.mtime, row.deleted)) {
    case FileSyncApplied::unchanged: return false;
    case FileSyncApplied::written: afterWrite(row); return true;
    case FileSyncApplied::removed: afterRemove(row); return true;
    }
    return false;
}

QCoro::Task<MemorySyncPullResult> MemorySyncService::pull() {
    auto pulling = pullFileSyncRowsAfterCursor<RemoteMemoryRow>(
        _db, _userId, cursorKey, [this](qint64 cursor) { return _remote->pullSinceSeq(cursor, _userId); },
        [this](const RemoteMemoryRow &row) { return applyRow(row); }, QStringLiteral("[memory/sync]"));
    co_return co_await std::move(pulling);
}

QCoro::Task<int> MemorySyncService::pullCommunity() {
    if (!_community) co_return 0;
    try {
        auto readRemote = _community->readVersion();
        const std::optional<qint64> remote = co_await std::move(readRemote);
        if (!remote) co_return 0;
        auto readLocal = readFileSyncCursor(_db, sharedScope, communityVersionKey);
        const qint64 local = co_await std::move(readLocal);
        if (local >= *remote) co_return 0;
        auto fetch = _community->pullAll();
        const QList<MemoryEntry> entries = co_await std::move(fetch);
        const std::shared_ptr<MemoryRepository> store = _store;
        if (!store) co_return 0;
        // Names come from the backend: a name that could leave the folder is not installed.
        QList<MemoryEntry> installable;
        QSet<QString> slugs;
        for (const MemoryEntry &e : entries) {
            if (!isPlainName(e.slug) || e.slug.compare(QLatin1String("MEMORY"), Qt::CaseInsensitive) == 0) continue;
            installable.append(e);
            slugs.insert(e.slug);
        }
        for (const MemoryHeader &h : store->scanHeaders(MemoryScope::community))
            if (!slugs.contains(h.slug)) store->remove(MemoryScope::community, h.slug);
        for (const MemoryEntry &e : installable) store->write(e);
        auto write = _db->writeKv(sharedScope, communityVersionKey, QString::number(*remote));
        co_await std::move(write);
        co_return int(installable.size());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[memory/sync] community pull failed: ") + QString::fromUtf8(e.what()));
    }
    co_return 0;
}

QCoro::Task<int> MemorySyncService::rePushAll() {
    const QString projects = FileToolsSandbox::userRootPath(_userId) + QStringLiteral("/projects");
    if (!QFileInfo(projects).isDir()) co_return 0;
    int pushed = 0;
    const QStringList dirs = QDir(projects).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &projectId : dirs) {
        const QString memory = projects + u'/' + projectId + QStringLiteral("/memory");
        if (!QFileInfo(memory).isDir()) continue;
        const QFileInfoList files = QDir(memory).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QFileInfo &f : files) {
            const QString name = f.fileName();
            if (!name.endsWith(QLatin1String(".md")) || name == QLatin1String("MEMORY.md") || f.isSymLink()) continue;
            auto push = pushOne(_seed(projectId, name.left(name.size() - 3)));
            if (co_await std::move(push)) ++pushed;
        }
    }
    co_return pushed;
}

QCoro::Task<void> MemorySyncService::ensureMigrated() {
    auto read = _db->readKv(_userId, schemaKey);
    const std::optional<QString> version = co_await std::move(read);
    if (version && *version == QLatin1String("2")) co_return;
    auto reset = _db->writeKv(_userId, cursorKey, QStringLiteral("0"));
    co_await std::move(reset);
    auto push = rePushAll();
    co_await std::move(push);
    auto done = _db->writeKv(_userId, schemaKey, QStringLiteral("2"));
    co_await std::move(done);
}

QCoro::Task<void> MemorySyncServiceHook::onSaved(MemoryEntry entry, QString projectId) {
    const std::shared_ptr<MemorySyncService> service = _service ? _service(projectId) : nullptr;
    if (!service) co_return;
    auto push = service->pushFile(projectId, entry.slug);
    co_await std::move(push);
}

QCoro::Task<void> MemorySyncServiceHook::onForgotten(QString slug, QString projectId) {
    const std::shared_ptr<MemorySyncService> service = _service ? _service(projectId) : nullptr;
    if (!service) co_return;
    auto push = service->deleteFile(projectId, slug);
    co_await std::move(push);
}

}  // namespace tl
