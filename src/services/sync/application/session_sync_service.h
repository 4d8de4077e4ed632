#pragma once
// Chat sessions between this device and the backend. Upload: every change the session store
// reports marks the session dirty (an outbox operation survives restarts) and a one-shot timer
// uploads all dirty sessions at the latest 600 s after the first mark. Versions are the
// backend's: each session remembers the `user_seq` of the newest row this device sent or
// received, an upload only replaces that very version, and an upload that finds the row
// changed meanwhile reads it, merges it line by line into the local transcript and tries again
// on top of it, so two devices uploading at the same moment both keep every line. Pull: a row
// with a later version is merged the same way; a merge that keeps local lines goes up again.
// A remote deletion takes a session away unless this device holds lines the deleted copy
// lacks; those bring the conversation back, as any message written into it later does.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class LocalDatabase;
class SessionStore;
class SessionRemoteDataSource;
struct RemoteSessionRow;

struct SessionPullResult {
    int applied = 0;
    bool ok = false;
    bool operator==(const SessionPullResult &) const = default;
};

class SessionSyncService : public QObject {
    Q_OBJECT
public:
    /// `localOnly` tells whether a project exists on this device alone (its sessions are never
    /// uploaded); empty means none is.
    SessionSyncService(LocalDatabase *database, SessionStore *store, std::shared_ptr<SessionRemoteDataSource> remote,
                       QString userId, std::function<bool(const QString &)> localOnly = {},
                       std::chrono::milliseconds flushInterval = std::chrono::seconds(600), QObject *parent = nullptr);
    ~SessionSyncService() override;

    const QString &userId() const { return _userId; }

    // ---- Upload ----
    QCoro::Task<void> markDirty(QString sessionId);
    /// Of these sessions, those whose newest local state has reached the backend: uploaded or
    /// received, with no change waiting. The clean-up removes only these.
    QCoro::Task<QSet<QString>> sessionsOnBackend(QSet<QString> sessionIds);
    /// Uploads every dirty session now; returns how many were uploaded.
    QCoro::Task<int> flushNow();
    /// Uploads one session; false when the upload failed (its outbox operation is queued again).
    QCoro::Task<bool> push(QString sessionId);
    bool isFlushArmed() const { return _flushTimer.isActive(); }
    /// What owns the service and what it uses: work under way (a timed flush, a pull, an upload
    /// asked for from outside) holds it until that work ends.
    void setOwner(std::weak_ptr<void> owner) { _owner = std::move(owner); }
    /// The service is being retired: no timed flush and no new marks any more (the marks stay
    /// in the outbox; the next service takes the store's changes).
    void stopTimer() {
        _retired = true;
        _flushTimer.stop();
    }
    QStringList dirtySessions() const { return _dirty; }
    /// Whether a turn is running in the session on this device. Another device's copy is not
    /// merged under a running turn (the turn's answer would land after that copy's lines); it is
    /// merged once `turnEnded` says the turn is over.
    void setTurnRunning(std::function<bool(const QString &)> running) { _turnRunning = std::move(running); }
    /// The session's turn on this device is over: a copy held back meanwhile is merged and what
    /// this device wrote goes up now.
    void turnEnded(const QString &sessionId);

    // ---- Pull ----
    /// Never fails: any error gives {0, false}.
    QCoro::Task<SessionPullResult> pull();
    /// Pull, flush, drain the queued uploads, stamp the last-sync time.
    QCoro::Task<void> forceSyncNow();
    /// Sends the queued uploads; returns how many entries were handled.
    QCoro::Task<int> drainPendingQueue();

    // ---- Last sync ----
    QCoro::Task<std::optional<QDateTime>> readLastSyncAt();

Q_SIGNALS:
    /// A pull or an upload that met another device's copy wrote or deleted these local sessions,
    /// or a message brought back a conversation deleted elsewhere (the conversation list and
    /// their open views read them again).
    void sessionsPulled(const QStringList &sessionIds);

private:
    QCoro::Task<void> _pushCore(QString sessionId);
    QCoro::Task<qint64> _readPullSeq();
    QCoro::Task<void> _writePullSeq(qint64 seq);
    QCoro::Task<QHash<QString, QDateTime>> _readSessionCursorsFor(QSet<QString> sessionIds);
    QCoro::Task<void> _stampLastSyncAt();
    /// What applying one pulled row did: nothing (the session's cursor stays), only looked at it
    /// (the cursor advances), or wrote or deleted the local session.
    /// `writtenAhead`: written, and the merged copy holds what the backend's lacks.
    enum class PulledRow { skipped, seen, written, writtenAhead };
    /// `markAhead`: a merge the backend lacks is marked for upload (the pull sends it at its
    /// end); an upload that lost sends it itself.
    QCoro::Task<PulledRow> _applyPulledRow(RemoteSessionRow row, bool localChanges, bool markAhead = true);
    /// The backend version (`user_seq`) of the newest row of each session this device sent or
    /// received.
    QCoro::Task<QHash<QString, qint64>> _readSessionVersionsFor(QSet<QString> sessionIds);
    /// Remembers `seq` as the session's version unless a later one is remembered already.
    QCoro::Task<void> _bumpSessionVersion(QString sessionId, qint64 seq);
    LocalDatabase &db();
    /// Pushes the session and, once it is up, forgets its queued push.
    QCoro::Task<bool> _pushAndForgetQueued(QString sessionId);
    QCoro::Task<void> _restoreDirtyOnce();
    QCoro::Task<void> _enqueuePushOp(QString sessionId);
    /// The store reported a change: dirty at once, its outbox operation issued before anything
    /// later can delete it.
    void _noteLocalChange(const QString &sessionId);
    /// Sessions with changes not yet uploaded: marked dirty or with a queued upload.
    QCoro::Task<QSet<QString>> _unsentSessions();
    QCoro::Task<int> _flushAll();
    QCoro::Task<void> _bumpSessionCursor(QString sessionId, QDateTime arrivedAt);

    QPointer<LocalDatabase> _database;
    SessionStore *_store;
    std::shared_ptr<SessionRemoteDataSource> _remote;
    QString _userId;
    std::function<bool(const QString &)> _localOnly;
    std::function<bool(const QString &)> _turnRunning;
    QSet<QString> _heldForTurn;  // sessions whose newer copy waits for the turn running here
    bool _holdsForTurn(const QString &sessionId) const { return _turnRunning && _turnRunning(sessionId); }
    QStringList _dirty;  // insertion order, no repeats
    QTimer _flushTimer;
    bool _restored = false;
    bool _retired = false;
    std::weak_ptr<void> _owner;
};

}  // namespace tl
