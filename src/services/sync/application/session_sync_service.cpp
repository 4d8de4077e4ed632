#include "services/sync/application/session_sync_service.h"

#include <QFile>
#include <QFileInfo>

#include <deque>

#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_store/session_transcript_merge.h"
#include "services/sync/local_database.h"
#include "services/sync/outbox.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {

namespace {
const QString kPullSeqKey = QStringLiteral("durevud.pull_seq");
const QString kGlobalCursorKey = QStringLiteral("durevud.global_cursor");
const QString kSessionCursorPrefix = QStringLiteral("durevud.session.");
const QString kSessionVersionPrefix = QStringLiteral("durevud.session_seq.");
/// How many times one upload reads the backend's newer copy, merges it and tries again before
/// it gives up (and stays queued).
constexpr int kUploadRounds = 6;
/// How many pulled rows make one report of the sessions they wrote.
constexpr qsizetype kPulledReportEvery = 100;
/// How many pulled rows are applied at once: each spends most of its time waiting (for its
/// transcript's write on a worker, for its summary's batch on the database worker), so many
/// overlap, and the summaries go in larger batches. 48 at once applied a first sync's
/// thousands of conversations at half the rate, with the workers mostly idle. Until the first
/// report fewer share the workers, so that the first page of the list comes as soon as it can.
constexpr size_t kRowsAtOnce = 256;
constexpr size_t kFirstRowsAtOnce = 48;
/// The newest rows a pull asks for first: a page of the list.
constexpr int kFirstPage = 100;
/// The older rows a pull asks for at a time once the newest page is in.
constexpr int kOlderPage = 500;

QString syncErrorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

/// An upload that met a newer copy while a turn runs in the session here: it stays queued.
struct HeldForTurn : std::runtime_error {
    HeldForTurn() : std::runtime_error("The conversation's turn is still running on this device") {}
};

QStringList chatSessionPushKinds() { return QStringList{OutboxKind::chatSessionPush}; }

}  // namespace

SessionSyncService::SessionSyncService(LocalDatabase *database, SessionStore *store,
                                       std::shared_ptr<SessionRemoteDataSource> remote, QString userId,
                                       std::function<bool(const QString &)> localOnly,
                                       std::chrono::milliseconds flushInterval, QObject *parent)
    : QObject(parent),
      _database(database),
      _store(store),
      _remote(std::move(remote)),
      _userId(std::move(userId)),
      _localOnly(std::move(localOnly)) {
    _flushTimer.setSingleShot(true);
    _flushTimer.setInterval(flushInterval);
    // The timer dies with the service; the marks it would have flushed stay in the outbox and
    // the next service restores them.
    connect(&_flushTimer, &QTimer::timeout, this, [this] {
        [](SessionSyncService *self, std::shared_ptr<void> held) -> QCoro::Task<void> {
            Q_UNUSED(held);
            QPointer<SessionSyncService> guard(self);
            try {
                auto flushAllTask = self->_flushAll();
                co_await std::move(flushAllTask);
            } catch (const std::exception &e) {
                if (guard) logLine(QStringLiteral("[SessionSync] timed flush failed: ") + syncErrorText(e));
            }
        }(this, _owner.lock());
    });
    if (_store) {
        QPointer<SessionSyncService> self(this);
        _store->setChangeListener([self](const QString &sessionId) {
            if (self) self->_noteLocalChange(sessionId);
        });
        // Back in the list (and in the other devices' lists once it is up).
        _store->setRestoreListener([self](const QString &sessionId) {
            if (self) Q_EMIT self->sessionsPulled(QStringList{sessionId});
        });
    }
}

SessionSyncService::~SessionSyncService() = default;

LocalDatabase &SessionSyncService::db() {
    if (!_database) throw StateError(QStringLiteral("The local database is closed"));
    return *_database;
}

// ---- Upload ----

QCoro::Task<void> SessionSyncService::_restoreDirtyOnce() {
    if (_restored) co_return;
    _restored = true;
    try {
        auto readPendingForKindsTask = db().readPendingForKinds(_userId, chatSessionPushKinds());
        const QList<PendingOp> ops = co_await std::move(readPendingForKindsTask);
        for (const PendingOp &op : ops)
            if (!_dirty.contains(op.rowId)) _dirty.append(op.rowId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] restoring dirty sessions failed: ") + syncErrorText(e));
    }
}

QCoro::Task<void> SessionSyncService::_enqueuePushOp(QString sessionId) {
    PendingOpsCompanion op = PendingOpsCompanion::insert(_userId, OutboxKind::chatSessionPush, sessionId, QStringLiteral("{}"),
                                                         QDateTime::currentDateTimeUtc());
    auto enqueued = db().enqueue(std::move(op), true);
    co_await std::move(enqueued);
}

void SessionSyncService::_noteLocalChange(const QString &sessionId) {
    if (!_database || _retired) return;
    if (!_dirty.contains(sessionId)) _dirty.append(sessionId);
    [](QPointer<SessionSyncService> self, QString id) -> QCoro::Task<void> {
        try {
            auto enqueued = self->_enqueuePushOp(id);
            co_await std::move(enqueued);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[SessionSync] marking ") + id + QStringLiteral(" dirty failed: ") + syncErrorText(e));
        }
    }(this, sessionId);
    if (!_flushTimer.isActive()) _flushTimer.start();
}

QCoro::Task<QSet<QString>> SessionSyncService::_unsentSessions() {
    QSet<QString> unsent(_dirty.begin(), _dirty.end());
    auto reading = db().readPendingForKinds(_userId, chatSessionPushKinds());
    for (const PendingOp &op : co_await std::move(reading)) unsent.insert(op.rowId);
    co_return unsent;
}

QCoro::Task<QSet<QString>> SessionSyncService::sessionsOnBackend(QSet<QString> sessionIds) {
    const std::shared_ptr<void> held = _owner.lock();
    auto unsentTask = _unsentSessions();
    const QSet<QString> unsent = co_await std::move(unsentTask);
    auto cursorsTask = _readSessionCursorsFor(sessionIds);
    const QHash<QString, QDateTime> cursors = co_await std::move(cursorsTask);
    QSet<QString> out;
    for (const QString &id : sessionIds)
        if (cursors.contains(id) && !unsent.contains(id)) out.insert(id);
    co_return out;
}

QCoro::Task<void> SessionSyncService::markDirty(QString sessionId) {
    const std::shared_ptr<void> held = _owner.lock();
    auto restoreDirtyOnceTask = _restoreDirtyOnce();
    co_await std::move(restoreDirtyOnceTask);
    if (!_dirty.contains(sessionId)) _dirty.append(sessionId);
    auto enqueuePushOpTask = _enqueuePushOp(sessionId);
    co_await std::move(enqueuePushOpTask);
    if (!_flushTimer.isActive()) _flushTimer.start();
}

QCoro::Task<int> SessionSyncService::flushNow() {
    const std::shared_ptr<void> held = _owner.lock();
    auto restoreDirtyOnceTask2 = _restoreDirtyOnce();
    co_await std::move(restoreDirtyOnceTask2);
    _flushTimer.stop();
    auto flushAllTask2 = _flushAll();
    co_return co_await std::move(flushAllTask2);
}

QCoro::Task<int> SessionSyncService::_flushAll() {
    if (_dirty.isEmpty()) co_return 0;
    const QStringList ids = std::exchange(_dirty, {});
    int count = 0;
    for (const QString &id : ids) {
        auto pushed = _pushAndForgetQueued(id);
        if (co_await std::move(pushed)) ++count;
    }
    if (count > 0) {
        auto stamp = _stampLastSyncAt();
        co_await std::move(stamp);
    }
    co_return count;
}

QCoro::Task<bool> SessionSyncService::_pushAndForgetQueued(QString sessionId) {
    auto pushed = push(sessionId);
    if (!co_await std::move(pushed)) co_return false;
    auto forget = db().deletePendingByKindRow(_userId, OutboxKind::chatSessionPush, sessionId);
    co_await std::move(forget);
    co_return true;
}

QCoro::Task<bool> SessionSyncService::push(QString sessionId) {
    const std::shared_ptr<void> held = _owner.lock();
    try {
        auto pushCoreTask = _pushCore(sessionId);
        co_await std::move(pushCoreTask);
        co_return true;
    } catch (const HeldForTurn &) {
        // Sent again when the turn ends (turnEnded).
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] upload of ") + sessionId + QStringLiteral(" failed: ") + syncErrorText(e));
    }
    try {
        auto enqueuePushOpTask2 = _enqueuePushOp(sessionId);
        co_await std::move(enqueuePushOpTask2);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] requeue of ") + sessionId + QStringLiteral(" failed: ") + syncErrorText(e));
    }
    co_return false;
}

QCoro::Task<void> SessionSyncService::_pushCore(QString sessionId) {
    bool rowGone = false;  // the backend holds no row of the session any more
    for (int round = 0; round < kUploadRounds; ++round) {
        // The version is read before the transcript: the file holds at least every line of that
        // version, so replacing exactly that version loses nothing.
        auto versionsTask = _readSessionVersionsFor(QSet<QString>{sessionId});
        const QHash<QString, qint64> versions = co_await std::move(versionsTask);
        const std::optional<qint64> base = versions.contains(sessionId) && !rowGone
                                               ? std::optional<qint64>(versions.value(sessionId))
                                               : std::nullopt;
        auto getMetadataTask = _store->getMetadata(sessionId);
        const std::optional<LogOption> meta = co_await std::move(getMetadataTask);
        if (!meta) co_return;  // no transcript: nothing to send
        if (meta->projectId && _localOnly && _localOnly(*meta->projectId)) co_return;
        auto readRawJsonlTask = _store->readRawJsonl(sessionId);
        const QString text = co_await std::move(readRawJsonlTask);
        auto deviceIdTask = _store->deviceId();
        const QString device = co_await std::move(deviceIdTask);

        // Dated by the backend on arrival.
        RemoteSessionRow row;
        row.sessionId = sessionId;
        row.deviceId = device;
        row.title = meta->title.isEmpty() ? std::nullopt : std::optional<QString>(meta->title);
        row.body = text;
        row.lineCount = meta->lineCount;
        row.byteSize = meta->byteSize;
        row.forkedFrom = meta->forkedFrom;
        row.projectId = meta->projectId;
        row.deleted = meta->deleted;
        db().throwIfClosed();  // signed out meanwhile: the client may speak for the next user now
        auto writeTask = _remote->writeIfAt(row, _userId, base);
        if (const std::optional<WrittenSessionVersion> written = co_await std::move(writeTask)) {
            _store->clock()->learn(written->mtime);
            auto bumpVersion = _bumpSessionVersion(sessionId, written->seq);
            co_await std::move(bumpVersion);
            auto bumpSessionCursorTask = _bumpSessionCursor(sessionId, written->mtime);
            co_await std::move(bumpSessionCursorTask);
            auto dating = _store->dateUploaded(sessionId, text.toUtf8().size(), written->mtime);
            co_await std::move(dating);
            co_return;
        }
        // Another device (or an older upload of this one) wrote first: its copy comes down and
        // is merged; what this device holds beyond it goes up on top of it.
        auto fetchTask = _remote->fetch(sessionId, _userId);
        const std::optional<RemoteSessionRow> current = co_await std::move(fetchTask);
        if (!current || !current->userSeq) {
            // The row went away (or shows no version): the next round uploads it as a new one.
            rowGone = true;
            continue;
        }
        if (!current->deleted && _holdsForTurn(sessionId) && current->bodyDecodable) {
            // A turn runs here: its answer has yet to be written after its question, so the
            // other copy is not merged into the file now. What this device holds beyond it still
            // goes up, merged in memory, so that the other device sees the question being
            // answered; the version stays, and the upload after the turn merges the file.
            _heldForTurn.insert(sessionId);
            const TranscriptMerge merged = mergeTranscripts(text.toUtf8(), current->body.toUtf8(), true);
            if (!merged.aheadOfRemote) throw HeldForTurn();
            RemoteSessionRow both = row;
            both.body = QString::fromUtf8(merged.text);
            both.lineCount = merged.text.count('\n');
            both.byteSize = merged.text.size();
            if (!both.title) both.title = current->title;
            auto writeBoth = _remote->writeIfAt(both, _userId, current->userSeq);
            if (co_await std::move(writeBoth)) throw HeldForTurn();
            continue;  // yet another copy came first: look again
        }
        auto applyTask = _applyPulledRow(*current, true, false);
        const PulledRow outcome = co_await std::move(applyTask);
        if (outcome == PulledRow::skipped) throw StateError(QStringLiteral("The backend's copy of the session cannot be read"));
        auto syncing = _store->syncInstalled();  // on the disk before its version is recorded
        co_await std::move(syncing);
        auto bumpVersion = _bumpSessionVersion(sessionId, *current->userSeq);
        co_await std::move(bumpVersion);
        auto bumpCursor = _bumpSessionCursor(sessionId, current->mtime);
        co_await std::move(bumpCursor);
        if (outcome == PulledRow::written || outcome == PulledRow::writtenAhead) Q_EMIT sessionsPulled(QStringList{sessionId});
        if (outcome != PulledRow::writtenAhead) co_return;  // the backend's copy holds everything
    }
    throw StateError(QStringLiteral("Other uploads kept coming first"));
}

QCoro::Task<void> SessionSyncService::_bumpSessionCursor(QString sessionId, QDateTime arrivedAt) {
    const QString key = kSessionCursorPrefix + sessionId;
    auto readKvTask = db().readKv(_userId, key);
    const std::optional<QString> stored = co_await std::move(readKvTask);
    if (stored) {
        if (auto time = parseIsoTime(*stored); time && arrivedAt <= *time) co_return;
    }
    auto writeKvTask = db().writeKv(_userId, key, isoUtc(arrivedAt));
    co_await std::move(writeKvTask);
}

QCoro::Task<QHash<QString, qint64>> SessionSyncService::_readSessionVersionsFor(QSet<QString> sessionIds) {
    QHash<QString, qint64> out;
    if (sessionIds.isEmpty()) co_return out;
    QStringList keys;
    for (const QString &id : sessionIds) keys << kSessionVersionPrefix + id;
    auto reading = db().readKvKeys(_userId, keys);
    const QHash<QString, QString> values = co_await std::move(reading);
    for (auto it = values.begin(); it != values.end(); ++it) {
        bool ok = false;
        const qint64 seq = it.value().trimmed().toLongLong(&ok);
        if (ok) out.insert(it.key().mid(kSessionVersionPrefix.size()), seq);
    }
    co_return out;
}

QCoro::Task<void> SessionSyncService::_bumpSessionVersion(QString sessionId, qint64 seq) {
    auto reading = _readSessionVersionsFor(QSet<QString>{sessionId});
    const QHash<QString, qint64> stored = co_await std::move(reading);
    if (stored.contains(sessionId) && stored.value(sessionId) >= seq) co_return;
    auto writing = db().writeKv(_userId, kSessionVersionPrefix + sessionId, QString::number(seq));
    co_await std::move(writing);
}

void SessionSyncService::turnEnded(const QString &sessionId) {
    if (!_heldForTurn.remove(sessionId) || !_database || _retired) return;
    [](QPointer<SessionSyncService> self, std::shared_ptr<void> held, QString id) -> QCoro::Task<void> {
        Q_UNUSED(held);
        if (!self) co_return;
        try {
            self->_dirty.removeAll(id);
            auto pushing = self->_pushAndForgetQueued(id);
            co_await std::move(pushing);
        } catch (const std::exception &e) {
            if (self) logLine(QStringLiteral("[SessionSync] upload of ") + id + QStringLiteral(" after its turn failed: ") + syncErrorText(e));
        }
    }(this, _owner.lock(), sessionId);
}

// ---- Pull ----

QCoro::Task<qint64> SessionSyncService::_readPullSeq() {
    auto readSeq = db().readKv(_userId, kPullSeqKey);
    if (const std::optional<QString> text = co_await std::move(readSeq)) {
        bool ok = false;
        const qint64 seq = text->trimmed().toLongLong(&ok);
        co_return ok ? seq : 0;
    }
    auto readKvTask2 = db().readKv(_userId, kGlobalCursorKey);
    const std::optional<QString> cursor = co_await std::move(readKvTask2);
    const std::optional<QDateTime> time = cursor ? parseIsoTime(*cursor) : std::nullopt;
    if (!time) co_return 0;
    try {
        auto seqAtOrBeforeTask = _remote->seqAtOrBefore(*time, _userId);
        const qint64 seq = co_await std::move(seqAtOrBeforeTask);
        auto writePullSeqTask = _writePullSeq(seq);
        co_await std::move(writePullSeqTask);
        co_return seq;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] deriving the pull sequence failed: ") + syncErrorText(e));
        co_return 0;
    }
}

QCoro::Task<void> SessionSyncService::_writePullSeq(qint64 seq) {
    auto writeKvTask2 = db().writeKv(_userId, kPullSeqKey, QString::number(seq));
    co_await std::move(writeKvTask2);
}

QCoro::Task<QHash<QString, QDateTime>> SessionSyncService::_readSessionCursorsFor(QSet<QString> sessionIds) {
    QHash<QString, QDateTime> out;
    if (sessionIds.isEmpty()) co_return out;
    QStringList keys;
    for (const QString &id : sessionIds) keys << kSessionCursorPrefix + id;
    auto readKvKeysTask = db().readKvKeys(_userId, keys);
    const QHash<QString, QString> values = co_await std::move(readKvKeysTask);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (auto time = parseIsoTime(it.value())) out.insert(it.key().mid(kSessionCursorPrefix.size()), *time);
    }
    co_return out;
}

QCoro::Task<SessionSyncService::PulledRow> SessionSyncService::_applyPulledRow(RemoteSessionRow row, bool localChanges,
                                                                                bool markAhead) {
    // A body that does not decode is never installed over anything, nor taken for a deletion of
    // everything, unless the row itself says the transcript is empty; the session waits for a
    // readable copy.
    if (!row.bodyDecodable && row.lineCount != 0 && row.byteSize != 0) {
        logLine(QStringLiteral("[SessionSync] skipped an undecodable body of ") + row.sessionId);
        co_return PulledRow::skipped;
    }
    auto projectIdForTask = _store->projectIdFor(row.sessionId);
    const QString current = co_await std::move(projectIdForTask);
    const bool localFile = QFileInfo::exists(SessionPaths::sessionFile(_userId, current, row.sessionId));
    std::optional<LogOption> meta;
    if (localFile) {
        auto getMetadataTask = _store->getMetadata(row.sessionId);
        meta = co_await std::move(getMetadataTask);
    }
    if (row.deleted) {
        if (!localFile || !meta) {
            auto deleteSessionTask = _store->applyRemoteDeletion(row.sessionId);
            co_await std::move(deleteSessionTask);
            co_return PulledRow::seen;
        }
        if (meta->deleted) co_return PulledRow::seen;  // deleted here too
        // The deleted copy carries its whole transcript. Lines this device holds beyond it were
        // written after (or without knowing of) the deletion: they bring the conversation back.
        auto mergeTask = _store->mergeRemoteJsonl(row.sessionId, row.body, row.mtime, current, false);
        if (co_await std::move(mergeTask)) {
            if (markAhead) {
                auto markDirtyTask = markDirty(row.sessionId);
                co_await std::move(markDirtyTask);
            }
            co_return PulledRow::writtenAhead;
        }
        auto deleteSessionTask = _store->applyRemoteDeletion(row.sessionId);
        co_await std::move(deleteSessionTask);
        co_return PulledRow::written;
    }
    if (meta && meta->deleted) {
        // Deleted here, and a live version this device never saw is on the backend (a pulled row
        // passes only versions after the one seen; an upload of the deletion meets one only when
        // another device wrote first): a deletion removes only the version it saw, so the later
        // one wins and the conversation comes back here with what was written into it.
        auto clearing = _store->clearDeletion(row.sessionId);
        co_await std::move(clearing);
    }
    const QString target = row.projectId.value_or(kDefaultSandboxProject);
    if (current != target) {
        // The local copy moves with the session; the merge below keeps its lines.
        auto moveToProjectTask = _store->moveToProject(row.sessionId, current, target);
        co_await std::move(moveToProjectTask);
    }
    auto mergeTask = _store->mergeRemoteJsonl(row.sessionId, row.body, row.mtime, target, localChanges);
    if (co_await std::move(mergeTask)) {
        // The merge holds what the backend lacks: it goes up once the pull ends.
        if (markAhead) {
            auto markDirtyTask = markDirty(row.sessionId);
            co_await std::move(markDirtyTask);
        }
        co_return PulledRow::writtenAhead;
    }
    co_return PulledRow::written;
}

QCoro::Task<SessionPullResult> SessionSyncService::pull() {
    const std::shared_ptr<void> held = _owner.lock();
    // The next page of the older rows, asked for while the page before it is applied; awaited
    // before the pull ends, also after a failure, so that no answer arrives after it.
    std::optional<QCoro::Task<PulledSessionRows>> rest;
    try {
        auto readPullSeqTask = _readPullSeq();
        const qint64 stored = co_await std::move(readPullSeqTask);
        db().throwIfClosed();
        // The newest sessions come first, a page of them, and the list shows them as soon as they
        // are stored; the older rows follow, a page at a time, the first asked for at once. A
        // session written meanwhile takes a version above the first page's and is left to the
        // next pull (the stored sequence never passes a row this pull has not seen). The backend
        // bounds the rows and bytes of an answer, so a page may hold fewer rows than asked for
        // and still not be the last: the older rows are asked for until an answer holds none.
        // What an answer held is its own to say, malformed rows and all: the stored sequence
        // passes the rows left out of it.
        auto newestTask = _remote->pullNewest(stored, _userId, kFirstPage);
        const PulledSessionRows newestPage = co_await std::move(newestTask);
        const std::vector<RemoteSessionRow> &newest = newestPage.rows;
        if (newestPage.answered > 0 && newestPage.lowestSeq > stored + 1)
            rest.emplace(_remote->pullBetween(stored, newestPage.lowestSeq, _userId, kOlderPage));
        auto unsentTask = _unsentSessions();
        const QSet<QString> unsent = co_await std::move(unsentTask);

        qint64 highest = stored;
        int applied = 0;
        QStringList changed;  // since the last report
        QSet<QString> touched;
        QStringList ahead;  // merged copies the backend lacks
        QHash<QString, QDateTime> cursors;
        QHash<QString, qint64> versions;
        const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        // Rows of different sessions are independent: a few are applied at once, so that their
        // transcript writes and summary updates overlap. Each row's own steps keep their order
        // (the session's write queue), and a session never has two rows in flight.
        struct InFlight {
            RemoteSessionRow row;
            QCoro::Task<PulledRow> task;
        };
        std::deque<InFlight> inFlight;
        QSet<QString> sessionsInFlight;
        std::exception_ptr failure;
        qsizetype done = 0;
        auto settleOldest = [&]() -> QCoro::Task<void> {
            InFlight next = std::move(inFlight.front());
            inFlight.pop_front();
            sessionsInFlight.remove(next.row.sessionId);
            try {
                const PulledRow outcome = co_await std::move(next.task);
                if (outcome != PulledRow::skipped) {
                    if (next.row.userSeq) versions.insert(next.row.sessionId, *next.row.userSeq);
                    if (next.row.mtime > cursors.value(next.row.sessionId, epoch)) cursors.insert(next.row.sessionId, next.row.mtime);
                    touched.insert(next.row.sessionId);
                }
                if (outcome == PulledRow::written || outcome == PulledRow::writtenAhead) {
                    ++applied;
                    changed << next.row.sessionId;
                }
                if (outcome == PulledRow::writtenAhead) ahead << next.row.sessionId;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            // A first sync installs thousands of transcripts: the list shows them as they land,
            // a page at a time, instead of after the last one.
            if (++done % kPulledReportEvery == 0 && !changed.isEmpty() && !failure)
                Q_EMIT sessionsPulled(std::exchange(changed, {}));
        };
        // Applies a page of rows; every row of it has ended when it returns.
        auto applyRows = [&](const std::vector<RemoteSessionRow> &rows) -> QCoro::Task<void> {
            QSet<QString> ids;
            for (const RemoteSessionRow &row : rows) ids.insert(row.sessionId);
            auto readCursorsTask = _readSessionCursorsFor(ids);
            cursors.insert(co_await std::move(readCursorsTask));
            auto readVersionsTask = _readSessionVersionsFor(ids);
            versions.insert(co_await std::move(readVersionsTask));
            auto learning = _store->learnProjectsOf(ids);
            co_await std::move(learning);
            for (const RemoteSessionRow &row : rows) {
                if (row.userSeq.value_or(0) > highest) highest = row.userSeq.value_or(0);
                if (failure) break;
                const size_t atOnce = done < kPulledReportEvery ? kFirstRowsAtOnce : kRowsAtOnce;
                while (!inFlight.empty() && (inFlight.size() >= atOnce || sessionsInFlight.contains(row.sessionId))) {
                    auto settle = settleOldest();
                    co_await std::move(settle);
                }
                // The row against the newest version this device sent or received, by the
                // backend's numbering (device clocks do not decide); a row without one by its time.
                if (row.userSeq) {
                    if (versions.contains(row.sessionId) && versions.value(row.sessionId) >= *row.userSeq) continue;
                } else if (cursors.value(row.sessionId, epoch) >= row.mtime) {
                    continue;
                }
                // Merged when the turn running here is over; its version stays, so that upload
                // meets this copy and merges it.
                if (!row.deleted && _holdsForTurn(row.sessionId)) {
                    _heldForTurn.insert(row.sessionId);
                    continue;
                }
                sessionsInFlight.insert(row.sessionId);
                inFlight.push_back(InFlight{row, _applyPulledRow(row, unsent.contains(row.sessionId))});
            }
            // Every row still in flight ends before the page does, also after a failure.
            while (!inFlight.empty()) {
                auto settle = settleOldest();
                co_await std::move(settle);
            }
        };
        auto applyNewest = applyRows(newest);
        co_await std::move(applyNewest);
        // The newest page is on the list now, however few of its rows were written.
        if (!changed.isEmpty() && !failure) Q_EMIT sessionsPulled(std::exchange(changed, {}));
        qint64 olderAfter = stored;
        while (rest && !failure) {
            auto restTask = std::move(*rest);
            rest.reset();
            const PulledSessionRows older = co_await std::move(restTask);
            // Pages move up only: one without versions past the last would be asked for again.
            if (older.answered == 0 || older.highestSeq <= olderAfter) break;
            olderAfter = older.highestSeq;
            if (olderAfter + 1 < newestPage.lowestSeq)
                rest.emplace(_remote->pullBetween(olderAfter, newestPage.lowestSeq, _userId, kOlderPage));
            auto applyOlder = applyRows(older.rows);
            co_await std::move(applyOlder);
        }
        if (failure) std::rethrow_exception(failure);
        // The installed transcripts reach the disk together, before the versions that say they
        // are held here.
        auto syncing = _store->syncInstalled();
        co_await std::move(syncing);

        if (highest > stored) {
            auto writeSeq = _writePullSeq(highest);
            co_await std::move(writeSeq);
        }
        // An upload during the pull may have remembered a later version: none moves back.
        auto storedVersionsTask = _readSessionVersionsFor(touched);
        const QHash<QString, qint64> storedVersions = co_await std::move(storedVersionsTask);
        auto storedCursorsTask = _readSessionCursorsFor(touched);
        const QHash<QString, QDateTime> storedCursors = co_await std::move(storedCursorsTask);
        QList<QPair<QString, QString>> sessionCursors;
        for (const QString &id : touched) {
            if (versions.contains(id) && (!storedVersions.contains(id) || storedVersions.value(id) < versions.value(id)))
                sessionCursors.append({kSessionVersionPrefix + id, QString::number(versions.value(id))});
            if (cursors.contains(id) && (!storedCursors.contains(id) || storedCursors.value(id) < cursors.value(id)))
                sessionCursors.append({kSessionCursorPrefix + id, isoUtc(cursors.value(id))});
        }
        auto writeCursors = db().writeKvs(_userId, std::move(sessionCursors));
        co_await std::move(writeCursors);
        auto stampLastSyncAtTask = _stampLastSyncAt();
        co_await std::move(stampLastSyncAtTask);
        if (!changed.isEmpty()) Q_EMIT sessionsPulled(changed);
        // A copy pushed from elsewhere over one this device had sent (two devices writing at
        // once) lacks this device's lines: they go up now, not at the next flush, so the other
        // device gets them while the conversation is still being written.
        for (const QString &id : std::as_const(ahead)) {
            _dirty.removeAll(id);
            auto pushing = _pushAndForgetQueued(id);
            co_await std::move(pushing);
        }
        co_return SessionPullResult{applied, true};
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] pull failed: ") + syncErrorText(e));
    }
    if (rest) {
        try {
            auto restTask = std::move(*rest);
            rest.reset();
            co_await std::move(restTask);
        } catch (const std::exception &) {
            // The pull has failed already; what the rest would have brought comes next time.
        }
    }
    co_return SessionPullResult{0, false};
}

QCoro::Task<int> SessionSyncService::drainPendingQueue() {
    auto draining = drainOutbox(
        &db(), _userId, chatSessionPushKinds(), [this](PendingOp op) { return _pushCore(op.rowId); },
        [](const PendingOp *op, const std::exception &e) {
            if (!op) logLine(QStringLiteral("[SessionSync] reading queued uploads failed: ") + syncErrorText(e));
            else logLine(QStringLiteral("[SessionSync] queued upload of ") + op->rowId + QStringLiteral(" failed: ") + syncErrorText(e));
        });
    const int count = co_await std::move(draining);
    if (count > 0) {
        auto stamp = _stampLastSyncAt();
        co_await std::move(stamp);
    }
    co_return count;
}

QCoro::Task<void> SessionSyncService::forceSyncNow() {
    const std::shared_ptr<void> held = _owner.lock();
    auto pullTask = pull();
    co_await std::move(pullTask);
    auto flushNowTask = flushNow();
    co_await std::move(flushNowTask);
    auto drainPendingQueueTask = drainPendingQueue();
    co_await std::move(drainPendingQueueTask);
    auto stampLastSyncAtTask2 = _stampLastSyncAt();
    co_await std::move(stampLastSyncAtTask2);
}

// ---- Last sync ----

QCoro::Task<std::optional<QDateTime>> SessionSyncService::readLastSyncAt() {
    const std::shared_ptr<void> held = _owner.lock();
    try {
        const QString path = SessionPaths::lastSyncAtFile(_userId);
        const std::optional<QByteArray> bytes = readFileBytes(path);
        if (!bytes || bytes->trimmed().isEmpty()) co_return std::nullopt;
        const std::optional<Json> object = parseJson(*bytes);
        if (!object || !object->is_object()) co_return std::nullopt;
        auto it = object->find(_userId.toStdString());
        if (it == object->end() || !it->is_string()) co_return std::nullopt;
        co_return parseIsoTime(QString::fromStdString(it->get<std::string>()));
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> SessionSyncService::_stampLastSyncAt() {
    try {
        const QString path = SessionPaths::lastSyncAtFile(_userId);
        Json object = Json::object();
        if (const std::optional<QByteArray> bytes = readFileBytes(path)) {
            if (auto parsed = parseJson(*bytes); parsed && parsed->is_object()) object = *parsed;
        }
        object[_userId.toStdString()] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
        writeFileAtomic(path, jsonBytes(object));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] stamping the last sync failed: ") + syncErrorText(e));
    }
    co_return;
}

}  // namespace tl
