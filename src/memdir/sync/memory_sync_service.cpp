/*
 * Describes memory notes to the generic file sync engine and adds what the engine does not cover:
 * path checks, community notes and the first full push. A local change arrives through the hook,
 * becomes a seed holding only project and slug, and goes to the engine, which calls back into the
 * lambdas of describe for the path, the secret check and the upload. Pulled rows pass the same
 * path check before a file is touched, and the project's index is rebuilt afterwards. Cursors,
 * versions and the migration mark live in the local database's key-value store.
 */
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

// The slash keeps siblings apart: "/u/projects-old/a" is not within "/u/projects". A folder is not
// within itself, and an empty `outer`, which canonicalFilePath gives for a missing path, contains
// nothing.
bool memorySyncWithin(const QString &inner, const QString &outer) {
    return !outer.isEmpty() && inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

}  // namespace

// `_sync` is declared last and so is built last: it reads `_userId`, and its description holds
// `this`, so the other members must be ready before it.
MemorySyncService::MemorySyncService(QString userId, LocalDatabase *db, std::shared_ptr<MemoryRemoteDataSource> remote,
                                     std::shared_ptr<MemoryRepository> store, StoreLookup storeFor,
                                     std::shared_ptr<CommunityMemoryRemoteDataSource> community)
    : _userId(std::move(userId)),
      _db(db),
      _store(std::move(store)),
      _storeFor(std::move(storeFor)),
      _community(std::move(community)),
      _sync(_userId, db, describe(std::move(remote))) {}

// The lambdas share ownership of `remote`, which has no member of its own, and capture `this`, so
// the result must not outlive the service.
FileSyncKind<RemoteMemoryRow> MemorySyncService::describe(std::shared_ptr<MemoryRemoteDataSource> remote) {
    auto k = FileSyncKind<RemoteMemoryRow>::named(
        QStringLiteral("[memory/sync]"), cursorKey, QStringLiteral("memory.version:"),
        {pendingKind}, &RemoteMemoryRow::mtime);
    // The id is made of project and slug only, so an edit and a deletion of the same note get the
    // same id.
    k.opIdOf = [](const RemoteMemoryRow &row) { return FileSyncOpId{pendingKind, {row.projectId, row.slug}}; };
    k.seedOf = [](const QString &, const QStringList &parts) { return seedOf(parts); };
    k.legacyParts = [](const QString &, const QString &rowId) { return legacyParts(rowId); };
    k.target = [this](const RemoteMemoryRow &row, bool forWrite) {
        const std::optional<QString> path = localPath(row, forWrite);
        return path ? FileSyncDecoded<QString>{path, {}}
                    : FileSyncDecoded<QString>::skip(
                          QStringLiteral("its project or name is not a plain name, or leads out of the memory folder"));
    };
    // An empty text means the note may be sent; any other text is the reason for holding it back.
    k.withheld = [](const RemoteMemoryRow &row) { return shouldPush(row) ? QString() : QStringLiteral("it holds a secret"); };
    k.upsert = [this, remote](RemoteMemoryRow row) { return remote->upsert(std::move(row), _userId); };
    k.softDelete = [this, remote](RemoteMemoryRow row, std::optional<qint64> ifAt) {
        return remote->softDelete(row.projectId, row.slug, _userId, ifAt);
    };
    k.fetchAfter = [this, remote](qint64 cursor, int limit) { return remote->fetchSinceSeq(cursor, _userId, limit); };
    k.decode = [](const Json &row) { return SupabaseMemoryRemoteDataSource::decodeRow(row); };
    // A pulled note joins the project's index at once, as a local write would; a removed one leaves it.
    k.afterWrite = k.afterRemove = [this](const RemoteMemoryRow &row) {
        if (const auto store = storeOf(row.projectId)) store->rebuildIndex(MemoryScope::user);
    };
    return k;
}

// A seed only names a note: its content is empty and its mtime is the current time, so neither
// tells anything about the file on disk.
RemoteMemoryRow MemorySyncService::_seed(const QString &projectId, const QString &slug) {
    RemoteMemoryRow r;
    r.slug = slug;
    r.projectId = projectId;
    r.mtime = QDateTime::currentDateTimeUtc();
    return r;
}

std::optional<QStringList> MemorySyncService::legacyParts(const QString &rowId) {
    const qsizetype bar = rowId.indexOf(u'|');
    if (bar <= 0 || bar == rowId.size() - 1) return std::nullopt;
    return QStringList{rowId.left(bar), rowId.mid(bar + 1)};
}

FileSyncDecoded<RemoteMemoryRow> MemorySyncService::seedOf(const QStringList &parts) {
    if (parts.size() != 2 || parts.contains(QString()))
        return FileSyncDecoded<RemoteMemoryRow>::skip(QStringLiteral("the entry does not name a project and a note"));
    return {_seed(parts[0], parts[1]), {}};
}

// The older form is tried only when the text is not in the structured form. A structured entry
// with the wrong number of parts, or an empty one, gives none without that second try.
std::optional<RemoteMemoryRow> MemorySyncService::decodeRowId(const QString &text) {
    const std::optional<QStringList> parts = decodeFileSyncOpId(text);
    if (parts) return seedOf(*parts).value;
    const std::optional<QStringList> legacy = legacyParts(text);
    return legacy ? seedOf(*legacy).value : std::nullopt;
}

bool MemorySyncService::shouldPush(const RemoteMemoryRow &row) { return !containsSecrets(row.content); }

// Name checks come first, so no folder is made for a refused name. With `create`, the folder is
// made before the link checks, because only an existing path can be resolved to its canonical
// form.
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
    // Being inside the projects folder is not enough. If app/memory were a link to other/memory,
    // it would pass the test above, yet notes of one project would land in another; the exact
    // comparison refuses it.
    if (canonicalDir != projects + u'/' + row.projectId + QStringLiteral("/memory")) return std::nullopt;
    const QFileInfo target(file);
    // The link test is needed besides exists(), which follows links and reports false for one
    // whose target is missing. A folder with the note's name is refused too.
    if (target.isSymLink() || (target.exists() && !target.isFile())) return std::nullopt;
    return canonicalDir + u'/' + row.slug + QStringLiteral(".md");
}

// When the lookup gives nothing, the service's own store stands in, so the index rebuilt after a
// pull is then that store's.
std::shared_ptr<MemoryRepository> MemorySyncService::storeOf(const QString &projectId) const {
    std::shared_ptr<MemoryRepository> store = _storeFor ? _storeFor(projectId) : nullptr;
    return store ? store : _store;
}

QCoro::Task<bool> MemorySyncService::pushFile(QString projectId, QString slug) {
    auto push = _sync.pushOne(_seed(projectId, slug));
    const auto pushed = co_await std::move(push);
    co_return pushed.sent;
}

QCoro::Task<bool> MemorySyncService::deleteFile(QString projectId, QString slug) {
    auto push = _sync.pushDelete(_seed(projectId, slug));
    co_return co_await std::move(push);
}

// Works only when the published version is higher: with 4 stored and 5 published the notes are
// reinstalled, with 5 and 5 nothing is fetched. Exceptions are logged and give 0, so a failure
// here does not stop the rest of a sync pass.
QCoro::Task<int> MemorySyncService::pullCommunity() {
    if (!_community) co_return 0;
    try {
        _db->throwIfClosed();  // signed out while the user's pull ran: nothing more to ask for
        auto readRemote = _community->readVersion();
        const std::optional<qint64> remote = co_await std::move(readRemote);
        if (!remote) co_return 0;
        auto readLocal = readFileSyncCursor(_db, sharedScope, communityVersionKey);
        const qint64 local = co_await std::move(readLocal);
        if (local >= *remote) co_return 0;
        auto fetch = _community->pullAll();
        const QList<MemoryEntry> entries = co_await std::move(fetch);
        const std::shared_ptr<MemoryRepository> store = _store;
        // Leaves before the version is stored, so a later pass tries again.
        if (!store) co_return 0;
        // Names come from the backend: a name that could leave the folder is not installed.
        QList<MemoryEntry> installable;
        QSet<QString> slugs;
        for (const MemoryEntry &e : entries) {
            if (!isPlainName(e.slug) || e.slug.compare(QLatin1String("MEMORY"), Qt::CaseInsensitive) == 0) continue;
            installable.append(e);
            slugs.insert(e.slug);
        }
        // Community notes that are no longer published are removed, which writing the new list
        // alone would not do. Notes of other scopes are not touched.
        for (const MemoryHeader &h : store->scanHeaders(MemoryScope::community))
            if (!slugs.contains(h.slug)) store->remove(MemoryScope::community, h.slug);
        for (const MemoryEntry &e : installable) store->write(e);
        // Stored last on purpose: if an earlier step throws, the old version remains and the next
        // pass repeats the whole installation.
        auto write = _db->writeKv(sharedScope, communityVersionKey, QString::number(*remote));
        co_await std::move(write);
        co_return int(installable.size());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[memory/sync] community pull failed: ") + QString::fromUtf8(e.what()));
    }
    co_return 0;
}

// Walks the folders on disk rather than the stores, so projects that are not open are covered as
// well. Notes are pushed one after another, and those whose push reports `sent` are counted.
QCoro::Task<int> MemorySyncService::rePushAll() {
    const QString projects = FileToolsSandbox::userRootPath(_userId) + QStringLiteral("/projects");
    if (!QFileInfo(projects).isDir()) co_return 0;
    int pushed = 0;
    const QStringList dirs = QDir(projects).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &projectId : dirs) {
        const QString memory = projects + u'/' + projectId + QStringLiteral("/memory");
        if (!QFileInfo(memory).isDir()) continue;
        // Hidden files are included, so a note named ".draft.md" is pushed with the slug ".draft".
        const QFileInfoList files = QDir(memory).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QFileInfo &f : files) {
            const QString name = f.fileName();
            // The index is rebuilt on each machine and is not a note. Links need their own test
            // because QDir::Files also lists links to files.
            if (!name.endsWith(QLatin1String(".md")) || name == QLatin1String("MEMORY.md") || f.isSymLink()) continue;
            auto push = _sync.pushOne(_seed(projectId, name.left(name.size() - 3)));
            const auto done = co_await std::move(push);
            if (done.sent) ++pushed;
        }
    }
    co_return pushed;
}

// The mark "2" is written last, so a run that is cut short starts over the next time. Uploads that
// fail do not hold it back: the engine has queued them, and drainPending sends them later.
QCoro::Task<void> MemorySyncService::ensureMigrated() {
    auto read = _db->readKv(_userId, schemaKey);
    const std::optional<QString> version = co_await std::move(read);
    if (version && *version == QLatin1String("2")) co_return;
    // With the cursor at 0, the next pull reads the user's rows from the beginning.
    auto reset = _db->writeKv(_userId, cursorKey, QStringLiteral("0"));
    co_await std::move(reset);
    auto push = rePushAll();
    co_await std::move(push);
    auto done = _db->writeKv(_userId, schemaKey, QStringLiteral("2"));
    co_await std::move(done);
}

// Only the slug of the entry is handed on, not its text. The local shared_ptr keeps the service
// alive during the upload even if the registry drops it meanwhile.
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
