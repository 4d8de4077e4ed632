// The session store's operations beyond append and load: summaries, listing, creation,
// deletion by tombstone, fork, single-line patch, model id lines, raw installs from the
// backend, merges of the backend's copies with the local ones and the reconciliation of the
// metadata cache.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <coroutine>

#include <qcoro/qcorofuture.h>

#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "services/sync/session_store/session_transcript_merge.h"
#include "services/sync/session_store/session_write_queue.h"
#include "types/message.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

std::optional<QString> lineTextAt(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString nowIsoUtcText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

}  // namespace

// ---- Summaries ----

QString SessionStore::promptTitle(const QString &text) {
    const QString first = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (first.size() > 30) return first.left(30) + QStringLiteral("…");
    return first;
}

QString SessionStore::fallbackTitle(const QString &sessionId) { return QStringLiteral("会话 ") + sessionId.left(8); }

QString SessionStore::unreadableTranscriptText() {
    return QStringLiteral("无法读取这段对话的记录：文件已损坏或无法访问。");
}

StateError SessionStore::_unreadableTranscript(const QString &reason) {
    // The reason names the transcript's file; the user is told what it means for them.
    logLine(QStringLiteral("[SessionStore] a transcript could not be read: ") + reason);
    return StateError(unreadableTranscriptText());
}

LogOption SessionStore::_unreadableEntry(const QString &sessionId, const QString &projectId, const QString &file,
                                         const QString &ownDevice) {
    const FileStamp stamp = fileStamp(file);
    LogOption meta;
    meta.sessionId = sessionId;
    meta.deviceId = ownDevice;
    meta.title = fallbackTitle(sessionId);
    meta.created = stamp.changedUtc();
    meta.modified = stamp.modifiedUtc();
    meta.byteSize = stamp.size;
    meta.deleted = QFileInfo::exists(file + QStringLiteral(".deleted"));
    // Filed under the project whose folder holds it (the default project's is named by none).
    if (projectId != kDefaultSandboxProject) meta.projectId = projectId;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = f.readAll();
        for (qsizetype start = 0; start < bytes.size();) {
            qsizetype end = bytes.indexOf('\n', start);
            if (end < 0) end = bytes.size();
            if (!QByteArrayView(bytes).sliced(start, end - start).trimmed().isEmpty()) ++meta.lineCount;
            start = end + 1;
        }
    }
    // Only entries with a line are listed, and a transcript with bytes holds at least one.
    meta.lineCount = std::max<qint64>(meta.lineCount, 1);
    return meta;
}

QCoro::Task<std::optional<LogOption>> SessionStore::getMetadata(QString sessionId) {
    auto sessionFileOfTask = sessionFileOf(sessionId);
    const QString file = co_await std::move(sessionFileOfTask);
    if (!QFileInfo::exists(file)) co_return std::nullopt;
    auto scanMetadataTask = _scanMetadata(sessionId, file);
    co_return co_await std::move(scanMetadataTask);
}


// ---- Listing ----

QCoro::Task<std::vector<LogOption>> SessionStore::listSessions() {
    std::vector<LogOption> entries;
    if (const std::shared_ptr<SessionMetadataCache> cache = _metadataCache) {
        auto listTask = cache->list();
        entries = co_await std::move(listTask);
    }
    if (entries.empty()) {
        auto diskTask = _listFromDisk();
        entries = co_await std::move(diskTask);
    }
    std::erase_if(entries, [](const LogOption &e) { return e.lineCount <= 0; });
    co_return entries;
}

QCoro::Task<std::vector<LogOption>> SessionStore::listRecentSessions(int limit) {
    if (const std::shared_ptr<SessionMetadataCache> cache = _metadataCache) {
        auto listTask = cache->listRecent(limit);
        std::vector<LogOption> entries = co_await std::move(listTask);
        if (!entries.empty()) co_return entries;
    }
    // No cached rows with lines: the full listing knows whether the transcripts must be read.
    auto listTask = listSessions();
    std::vector<LogOption> entries = co_await std::move(listTask);
    if (entries.size() > size_t(limit)) entries.resize(size_t(limit));
    co_return entries;
}

QCoro::Task<std::vector<LogOption>> SessionStore::_listFromDisk() {
    auto walk = _walkTranscripts(false);
    TranscriptWalk walked = co_await std::move(walk);
    std::vector<LogOption> out;
    out.reserve(walked.found.size() + size_t(walked.unreadable.size()));
    for (DiskTranscript &t : walked.found) out.push_back(std::move(*t.meta));
    // A damaged transcript is still listed: opening it says why it cannot be shown.
    for (LogOption &entry : walked.unreadable) out.push_back(std::move(entry));
    std::stable_sort(out.begin(), out.end(), [](const LogOption &a, const LogOption &b) { return a.modified > b.modified; });
    co_return out;
}

// ---- Create, delete, fork ----

QCoro::Task<QString> SessionStore::createSession(std::optional<QString> projectId) {
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const bool named = projectId && !projectId->isEmpty();
    const QString folderProject = named ? *projectId : kDefaultSandboxProject;
    const QString file = SessionPaths::sessionFile(_userId, folderProject, sessionId);
    _projectOf.insert(sessionId, folderProject);
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite)) throw StateError(QStringLiteral("Cannot create ") + file);
    if (named && f.size() == 0) {
        SystemMessage line(SystemSubtype::projectId);
        line.payload = Json{{"project_id", *projectId}};
        const QByteArray text = line.toJsonLine().toUtf8() + '\n';
        if (f.write(text) != text.size()) throw StateError(QStringLiteral("Cannot write ") + file);
    }
    // Dated once the line is out of the buffer: its write would move the date again.
    if (!f.flush()) throw StateError(QStringLiteral("Cannot write ") + file);
    f.setFileTime(_clock->now(), QFileDevice::FileModificationTime);
    f.close();
    auto refreshCacheForTask = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask);
    _noteLocalChange(sessionId);
    co_return sessionId;
}

QCoro::Task<void> SessionStore::deleteSession(QString sessionId) {
    // Deleted here: what the cancelled turn still writes does not bring it back.
    _remotelyDeleted.remove(sessionId);
    _unwritten.remove(sessionId);
    auto tombstone = _tombstone(sessionId);
    co_await std::move(tombstone);
    _noteLocalChange(sessionId);
}

QCoro::Task<void> SessionStore::applyRemoteDeletion(QString sessionId) {
    auto tombstone = _tombstone(sessionId);
    co_await std::move(tombstone);
    _remotelyDeleted.insert(sessionId);
}

QCoro::Task<void> SessionStore::clearDeletion(QString sessionId) {
    _remotelyDeleted.remove(sessionId);
    auto projectIdForTask = projectIdFor(sessionId);
    const QString projectId = co_await std::move(projectIdForTask);
    const QString tombstone = SessionPaths::sessionFile(_userId, projectId, sessionId) + QStringLiteral(".deleted");
    if (!QFileInfo::exists(tombstone)) co_return;
    if (!QFile::remove(tombstone)) throw StateError(QStringLiteral("Cannot remove ") + tombstone);
    auto refresh = _refreshCacheFor(sessionId);
    co_await std::move(refresh);
}

QCoro::Task<void> SessionStore::_tombstone(QString sessionId) {
    auto projectIdForTask = projectIdFor(sessionId);
    const QString projectId = co_await std::move(projectIdForTask);
    const QString file = SessionPaths::sessionFile(_userId, projectId, sessionId);
    const QString tombstone = file + QStringLiteral(".deleted");
    if (!QFileInfo::exists(tombstone)) {
        QFile f(tombstone);
        const QByteArray text = nowIsoUtcText().toUtf8();
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            throw StateError(QStringLiteral("Cannot write ") + tombstone);
    }
    try {
        const QString stats = SessionPaths::statsFile(_userId, projectId, sessionId);
        if (QFileInfo::exists(stats)) QFile::remove(stats);
    } catch (const std::exception &) {
        // The statistics file is only a cache of totals; leaving it is harmless.
    }
    auto refreshCacheForTask2 = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask2);
}

QCoro::Task<QString> SessionStore::forkSession(QString sourceId) {
    auto loadTask = loadSession(sourceId);
    const MessageList loaded = co_await std::move(loadTask);
    if (loaded.empty()) throw StateError(QStringLiteral("Cannot fork empty / missing session ") + sourceId);
    auto metaTask = getMetadata(sourceId);
    const std::optional<LogOption> source = co_await std::move(metaTask);
    auto createTask = createSession(source ? source->projectId : std::nullopt);
    const QString forkId = co_await std::move(createTask);
    auto deviceIdTask2 = deviceId();
    const QString device = co_await std::move(deviceIdTask2);

    auto forked = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
    forked->isVisibleInTranscriptOnly = true;
    forked->content = QStringLiteral("已从其他会话分支");
    forked->payload = Json{{"parent_session_id", sourceId},
                           {"forked_at_entry_uuid", loaded.back()->uuid},
                           {"source_device_id", device},
                           {"forked_at", nowIsoUtcText()}};
    MessageList copy = loaded;
    copy.push_back(forked);
    auto appendTask = appendEntries(forkId, std::move(copy));
    co_await std::move(appendTask);
    co_return forkId;
}

// ---- Rewrites ----

QCoro::Task<void> SessionStore::patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) {
    if (!message) co_return;
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);
    // A message the disk did not take yet is written with its new figures.
    if (const auto kept = _unwritten.find(sessionId); kept != _unwritten.end())
        for (MessagePtr &m : *kept)
            if (m->uuid == message->uuid) {
                m = message;
                co_return;
            }

    auto sessionFileOfTask2 = sessionFileOf(sessionId);
    const QString file = co_await std::move(sessionFileOfTask2);
    QFile f(file);
    if (!f.exists()) co_return;
    if (!f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + file);
    QList<QByteArray> lines = f.readAll().split('\n');
    f.close();
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();  // the final line end
    bool patched = false;
    for (QByteArray &raw : lines) {
        if (raw.endsWith('\r')) raw.chop(1);
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        const Json object = parseJson(line).value_or(Json());
        if (!object.is_object() || lineTextAt(object, "uuid") != message->uuid) continue;
        const std::optional<QString> storedParent = lineTextAt(object, "parent_uuid");
        Json encoded = message->toJson();
        encoded.erase("parent_uuid");
        Json out = Json::object();
        for (auto it = encoded.begin(); it != encoded.end(); ++it) {
            out[it.key()] = it.value();
            if (storedParent && it.key() == "timestamp") out["parent_uuid"] = *storedParent;
        }
        if (storedParent && !out.contains("parent_uuid")) out["parent_uuid"] = *storedParent;
        raw = QByteArray::fromStdString(out.dump(-1, ' ', false, Json::error_handler_t::replace));
        patched = true;
        break;
    }
    if (!patched) co_return;
    writeWholeFile(file, lines.join('\n') + '\n', _clock->now());
    _chainCache.remove(sessionId);
    auto refreshCacheForTask3 = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask3);
    _noteLocalChange(sessionId);
}

QCoro::Task<void> SessionStore::setModelId(QString sessionId, QString modelId) {
    auto metaTask = getMetadata(sessionId);
    const std::optional<LogOption> meta = co_await std::move(metaTask);
    if (meta && meta->modelId == modelId) co_return;
    auto line = std::make_shared<SystemMessage>(SystemSubtype::modelId);
    line->isMeta = true;
    line->payload = Json{{"model_id", modelId}};
    auto appendTask = appendEntries(sessionId, MessageList{line});
    co_await std::move(appendTask);
}

QCoro::Task<void> SessionStore::writeRawJsonl(QString sessionId, QString text, QDateTime mtime, QString projectId) {
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);

    QString project = projectId;
    if (project.isEmpty()) {
        auto lookup = projectIdFor(sessionId);
        project = co_await std::move(lookup);
    }
    auto install = _install(sessionId, project, text.toUtf8(), mtime);
    co_await std::move(install);
}

QCoro::Task<bool> SessionStore::mergeRemoteJsonl(QString sessionId, QString text, QDateTime mtime, QString projectId,
                                                 bool preferLocal) {
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);

    // Read inside the queue: an append that came first is part of the local copy.
    QByteArray local;
    {
        QFile f(SessionPaths::sessionFile(_userId, projectId, sessionId));
        if (f.exists() && !f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + f.fileName());
        if (f.isOpen()) local = f.readAll();
    }
    const QByteArray remote = text.toUtf8();
    // What holds nothing beyond the received copy can be fetched again: its flush waits for
    // syncInstalled.
    if (local.trimmed().isEmpty()) {
        auto install = _install(sessionId, projectId, remote, mtime, FileFlush::later);
        co_await std::move(install);
        co_return false;
    }
    // Every line of both copies is read: a long conversation's merge runs on a worker.
    auto merging = QtConcurrent::run([local, remote, preferLocal] { return mergeTranscripts(local, remote, preferLocal); });
    const TranscriptMerge merged = co_await merging;
    if (merged.text != local) {
        // A merge that keeps local lines is a change of this device's, dated now.
        auto install = _install(sessionId, projectId, merged.text, merged.aheadOfRemote ? _clock->now() : mtime,
                                merged.aheadOfRemote ? FileFlush::now : FileFlush::later);
        co_await std::move(install);
    }
    co_return merged.aheadOfRemote;
}

QCoro::Task<void> SessionStore::_install(QString sessionId, QString project, QByteArray bytes, QDateTime mtime,
                                         FileFlush flush) {
    _projectOf.insert(sessionId, project);
    const QString file = SessionPaths::sessionFile(_userId, project, sessionId);
    // Written on a worker (the session's write queue stays held): a pull installing many
    // transcripts keeps the event loop free, and their writes overlap.
    auto writing = QtConcurrent::run([file, bytes = std::move(bytes), mtime, flush]() -> std::exception_ptr {
        try {
            writeWholeFile(file, bytes, mtime, flush);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    if (const std::exception_ptr failed = co_await writing) std::rethrow_exception(failed);
    if (flush == FileFlush::later) _unsynced.insert(file);
    _activeTail.remove(sessionId);
    _chainCache.remove(sessionId);
    auto refreshCacheForTask4 = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask4);
}

QCoro::Task<void> SessionStore::syncInstalled() {
    // One flush at a time: a flush under way may hold files this caller installed, so a second
    // caller waits for it instead of returning with them still on their way to the disk.
    const std::shared_ptr<SessionWriteLock> lock = _flushLock;
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);
    if (_unsynced.isEmpty()) co_return;
    const QStringList files(_unsynced.begin(), _unsynced.end());
    _unsynced.clear();
    auto syncing = QtConcurrent::run([files]() -> std::exception_ptr {
        try {
            syncFilesToDisk(files);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    if (const std::exception_ptr failed = co_await syncing) {
        for (const QString &file : files) _unsynced.insert(file);  // the next call tries them again
        std::rethrow_exception(failed);
    }
}

QCoro::Task<void> SessionStore::learnProjectsOf(QSet<QString> sessionIds) {
    for (auto it = sessionIds.begin(); it != sessionIds.end();) it = _projectOf.contains(*it) ? sessionIds.erase(it) : std::next(it);
    if (sessionIds.isEmpty()) co_return;
    // As projectIdFor decides for one session: the cached project id, else the first project
    // folder that holds the transcript, else the default project.
    if (const std::shared_ptr<SessionMetadataCache> cache = _metadataCache) {
        try {
            auto lookup = cache->projectIdsOf(sessionIds);
            const QHash<QString, QString> cached = co_await std::move(lookup);
            for (auto it = cached.begin(); it != cached.end(); ++it) {
                // A cached project id comes from a synced row: it must be a name this system makes.
                if (!SessionPaths::isValidProjectId(it.value())) continue;
                _projectOf.insert(it.key(), it.value());
                sessionIds.remove(it.key());
            }
        } catch (const std::exception &e) {
            // Left to be looked for one by one.
            logLine(QStringLiteral("[SessionStore] metadata lookup failed: ") + QString::fromUtf8(e.what()));
            co_return;
        }
    }
    const QDir projects(SessionPaths::projectsRoot(_userId));
    if (projects.exists()) {
        for (const QFileInfo &entry : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort)) {
            if (sessionIds.isEmpty()) break;
            if (!SessionPaths::isPlainName(entry.fileName())) continue;
            const QDir sessions(entry.filePath() + QStringLiteral("/sessions"));
            for (const QString &name : sessions.entryList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::NoSort)) {
                const QString id = name.chopped(6);
                if (sessionIds.remove(id)) _projectOf.insert(id, entry.fileName());
            }
        }
    }
    for (const QString &id : std::as_const(sessionIds)) _projectOf.insert(id, kDefaultSandboxProject);
}

QCoro::Task<void> SessionStore::moveToProject(QString sessionId, QString fromProject, QString toProject) {
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);

    const QString from = SessionPaths::sessionFile(_userId, fromProject, sessionId);
    const QString to = SessionPaths::sessionFile(_userId, toProject, sessionId);
    if (from == to || !QFileInfo::exists(from)) co_return;
    {
        // Not while a flush is under way: it may hold `from` already and, finding it gone, leave
        // the moved file unflushed while its version gets recorded.
        const std::shared_ptr<SessionWriteLock> flushing = _flushLock;
        SessionWriteAwaiter flushed{flushing};
        co_await flushed;
        SessionWriteGuard flushGuard(flushing);
        if (QFileInfo::exists(to) && !QFile::remove(to)) throw StateError(QStringLiteral("Cannot replace ") + to);
        if (!QFile::rename(from, to)) throw StateError(QStringLiteral("Cannot move ") + from + QStringLiteral(" to ") + to);
        if (_unsynced.remove(from)) _unsynced.insert(to);
    }
    const QString tombstone = from + QStringLiteral(".deleted");
    if (QFileInfo::exists(tombstone)) {
        QFile::remove(to + QStringLiteral(".deleted"));
        QFile::rename(tombstone, to + QStringLiteral(".deleted"));
    }
    _projectOf.insert(sessionId, toProject);
    _chainCache.remove(sessionId);
    auto refreshCacheForTask5 = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask5);
}

QCoro::Task<int> SessionStore::reconcileMetadataCache() {
    const std::shared_ptr<SessionMetadataCache> cache = _metadataCache;  // a sign-out may detach it meanwhile
    if (!cache) co_return 0;
    try {
        // A transcript whose file and tombstone are as the last reconciliation of this run left
        // them still has the row it confirmed (every change of this store refreshes the row and
        // changes the file): only a stat, not a read. Each chat sync reconciles again.
        auto walk = _walkTranscripts(true);
        const TranscriptWalk walked = co_await std::move(walk);
        const std::vector<DiskTranscript> &found = walked.found;
        if (_metadataCache != cache) co_return 0;  // signed out meanwhile
        // Rows that already hold what the transcripts say are left alone: a start with many
        // conversations would otherwise write every row once more.
        auto cachedTask = cache->list();
        QHash<QString, LogOption> cached;
        for (LogOption &row : co_await std::move(cachedTask)) cached.insert(row.sessionId, std::move(row));
        const auto stored = [](const LogOption &row, const LogOption &entry) {
            return row.deviceId == entry.deviceId && row.title == entry.title && row.lineCount == entry.lineCount &&
                   row.byteSize == entry.byteSize && row.deleted == entry.deleted && row.forkedFrom == entry.forkedFrom &&
                   row.projectId == entry.projectId && row.personaId == entry.personaId && row.modelId == entry.modelId &&
                   row.modified.toSecsSinceEpoch() == entry.modified.toSecsSinceEpoch();
        };
        // A transcript that cannot be read keeps its row as it was, and is read again next time;
        // one without a row gets the entry that lists it, so the user still sees it exists.
        QSet<QString> ids;
        bool changed = false;  // a row added, changed or dropped
        const auto listUnreadable = [&](LogOption entry) -> QCoro::Task<void> {
            ids.insert(entry.sessionId);
            if (cached.contains(entry.sessionId)) co_return;
            changed = true;
            auto upsertTask = cache->upsert(entry);
            co_await std::move(upsertTask);
        };
        for (const LogOption &entry : walked.unreadable) {
            auto listing = listUnreadable(entry);
            co_await std::move(listing);
        }
        QHash<QString, ReconciledStamp> confirmed;
        for (const DiskTranscript &t : found) {
            ids.insert(t.sessionId);
            std::optional<LogOption> meta = t.meta;
            // An unchanged transcript whose row went missing meanwhile is read again.
            if (!meta && !t.deleted && !cached.contains(t.sessionId)) {
                const QString file = SessionPaths::sessionFile(_userId, t.projectId, t.sessionId);
                bool unreadable = false;
                try {
                    auto scan = _scanMetadata(t.sessionId, file);
                    meta = co_await std::move(scan);
                } catch (const StateError &e) {
                    _noteUnreadable(t.sessionId, t.stamp, QString::fromUtf8(e.what()));
                    unreadable = true;
                }
                if (unreadable) {
                    auto device = deviceId();
                    const QString ownDevice = co_await std::move(device);
                    auto listing = listUnreadable(_unreadableEntry(t.sessionId, t.projectId, file, ownDevice));
                    co_await std::move(listing);
                    continue;
                }
            }
            if (meta) {
                const auto row = cached.constFind(t.sessionId);
                if (row == cached.cend() || !stored(*row, *meta)) {
                    changed = true;
                    auto upsertTask = cache->upsert(*meta);
                    co_await std::move(upsertTask);
                }
            }
            confirmed.insert(t.sessionId, ReconciledStamp{t.stamp, t.deleted});
        }
        for (auto it = cached.cbegin(); it != cached.cend(); ++it)
            if (!ids.contains(it.key())) changed = true;
        auto retainTask = cache->retainOnly(ids);
        co_await std::move(retainTask);
        if (_metadataCache == cache) {
            _reconciled = std::move(confirmed);
            if (changed && _listingListener) _listingListener();
        }
        co_return int(found.size());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionStore] reconcile failed: ") + QString::fromUtf8(e.what()));
        co_return 0;
    }
}

QSet<QString> SessionStore::collectSnippedUuids(const MessageList &messages) {
    QSet<QString> out;
    for (const MessagePtr &m : messages) {
        const auto *system = m ? m->as<SystemMessage>() : nullptr;
        if (!system || system->subtype != SystemSubtype::snipBoundary || !system->snipMetadata) continue;
        for (const QString &uuid : system->snipMetadata->removedUuids) out.insert(uuid);
    }
    return out;
}

}  // namespace tl
