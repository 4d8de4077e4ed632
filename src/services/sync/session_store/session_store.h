#pragma once
// The signed-in user's chat sessions as append-only JSON Lines transcripts, one file per
// session below its project's folder. Every message reaches its file through appendEntries,
// which links it to the message it continues ("parent_uuid"); loadSession follows those links
// back into the conversation. Writes of one session are serialised by a per-session queue.
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_clock.h"
#include "services/sync/installation_id_resolver.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "utils/errors.h"
#include "types/log_option.h"

namespace tl {

class Message;
class AssistantMessage;
using MessagePtr = std::shared_ptr<const Message>;
using MessageList = std::vector<MessagePtr>;
class SessionMetadataCache;
struct SessionWriteLock;

/// The project of sessions that belong to no project.
inline const QString kDefaultSandboxProject = QStringLiteral("default-sandbox");

class SessionStore {
public:
    /// `clock` dates this device's writes (none: one of its own, on the device's clock).
    SessionStore(std::shared_ptr<SessionMetadataCache> metadataCache, QString userId,
                 InstallationIdAccess idAccess = InstallationIdAccess::platform(), std::shared_ptr<BackendClock> clock = nullptr);
    ~SessionStore();
    SessionStore(const SessionStore &) = delete;
    SessionStore &operator=(const SessionStore &) = delete;

    const QString &userId() const { return _userId; }
    std::shared_ptr<SessionMetadataCache> metadataCache() const { return _metadataCache; }
    /// The estimate of the backend's clock that dates the transcripts this device writes (the
    /// list orders by a file's date): an uploaded or received version takes the backend's own.
    const std::shared_ptr<BackendClock> &clock() const { return _clock; }
    /// Told the session id after every change this device makes to a transcript (append, patch,
    /// creation, deletion), so that the change is uploaded whoever made it; copies received
    /// from the backend are not reported.
    void setChangeListener(std::function<void(const QString &sessionId)> listener) { _changeListener = std::move(listener); }
    /// The cache comes with the user's local database, which opens after the store exists and
    /// closes before it goes (none: listings and lookups read the transcripts).
    void setMetadataCache(std::shared_ptr<SessionMetadataCache> cache) {
        _metadataCache = std::move(cache);
        _reconciled.clear();  // what the last reconciliation confirmed was in the other cache
    }

    // ---- Transcript writes and reads ----
    /// Appends the messages (those whose uuid the file does not hold yet) as whole lines;
    /// completes with the number of lines written. Messages the disk did not take are kept in
    /// memory, in order: the session's next append writes them first, so that the file keeps the
    /// conversation's order, and loadSession shows them after the file's. A failed append throws
    /// a StateError with notSavedText.
    QCoro::Task<int> appendEntries(QString sessionId, MessageList messages);
    /// Writes the messages kept in memory once more, for every session; true when none is left.
    QCoro::Task<bool> writeUnwritten();
    /// What the user is told when a conversation could not be written: the reason, never the
    /// file's path, and that nothing is lost while the program runs.
    static QString notSavedText(const TranscriptWriteError &error);
    /// The session's project ("default-sandbox" when nothing is known).
    QCoro::Task<QString> projectIdFor(QString sessionId);
    /// The session's project as far as this device knows it without waiting (a transcript it
    /// created, received, listed or keeps on disk); none otherwise.
    std::optional<QString> knownProjectOf(const QString &sessionId);
    /// The whole transcript text, "" when there is no file.
    QCoro::Task<QString> readRawJsonl(QString sessionId);
    /// The path of the session's transcript file (which may not exist).
    QCoro::Task<QString> sessionFileOf(const QString &sessionId);
    /// The conversation along the parent links, oldest first; empty for a missing or empty
    /// file. Throws a StateError with unreadableTranscriptText() when the file cannot be read or
    /// is not UTF-8 (the reason goes to the log).
    QCoro::Task<MessageList> loadSession(QString sessionId);

    // ---- Metadata ----
    QCoro::Task<std::optional<LogOption>> getMetadata(QString sessionId);
    /// "会话 " and the first 8 characters of the id.
    static QString fallbackTitle(const QString &sessionId);
    /// What opening, or writing into, a conversation whose transcript cannot be read tells the user.
    static QString unreadableTranscriptText();
    /// The title a conversation without a title entry is listed under once it has a prompt: the
    /// prompt's first line, cut to 30 characters and "…".
    static QString promptTitle(const QString &prompt);
    /// This device's id for the user: 32 lower-case hex digits.
    QCoro::Task<QString> deviceId();

    // ---- Operations ----
    QCoro::Task<std::vector<LogOption>> listSessions();
    /// The first `limit` entries of listSessions(), asking the cache for no more rows than that.
    QCoro::Task<std::vector<LogOption>> listRecentSessions(int limit);
    QCoro::Task<QString> createSession(std::optional<QString> projectId = std::nullopt);
    QCoro::Task<void> deleteSession(QString sessionId);
    /// The backend's copy was deleted on another device: the same tombstone, not reported as a
    /// change of this device. A conversation still open here goes on: the next message written
    /// into it takes the tombstone away again (and is reported), so that nothing written after
    /// the deletion is lost and every device sees the conversation again.
    QCoro::Task<void> applyRemoteDeletion(QString sessionId);
    /// The conversation is back (another device wrote into it or restored it): its tombstone
    /// goes; not reported as a change of this device.
    QCoro::Task<void> clearDeletion(QString sessionId);
    /// Told the session id when a message written into a conversation deleted on another device
    /// brought it back.
    void setRestoreListener(std::function<void(const QString &sessionId)> listener) { _restoreListener = std::move(listener); }
    /// Told when listed rows change without a write of this device: a reconciliation added,
    /// changed or dropped cache rows (a transcript it found damaged among them), or an upload
    /// gave a transcript the backend's date; so that the list shows them at once.
    void setListingListener(std::function<void()> listener) { _listingListener = std::move(listener); }
    QCoro::Task<QString> forkSession(QString sourceId);
    QCoro::Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message);
    QCoro::Task<void> setModelId(QString sessionId, QString modelId);
    /// The transcript went up and reached the backend at `arrivedAt`: the file takes that time
    /// (the list orders by it) while it still holds what went up, `uploadedBytes` of it; a write
    /// made since keeps its own time until its upload.
    QCoro::Task<void> dateUploaded(QString sessionId, qint64 uploadedBytes, QDateTime arrivedAt);
    /// Replaces the whole transcript with received text and gives the file `mtime`.
    QCoro::Task<void> writeRawJsonl(QString sessionId, QString text, QDateTime mtime, QString projectId);
    /// Brings a copy received from the backend (last changed at `mtime`) together with the local
    /// transcript in the folder of `projectId`, keeping the lines of both (mergeTranscripts);
    /// without a local transcript the copy is installed as it is. Runs in the session's write
    /// queue. True when the result holds something the received copy lacks, so it must go up.
    /// A result that holds nothing beyond the received copy reaches the disk at the next
    /// syncInstalled.
    QCoro::Task<bool> mergeRemoteJsonl(QString sessionId, QString text, QDateTime mtime, QString projectId, bool preferLocal);
    /// Flushes to the disk the transcripts installed from received copies since the last call.
    /// Whoever records such copies as held here calls it first, so that what it records never
    /// runs ahead of what a power cut leaves on the disk. Throws StateError.
    QCoro::Task<void> syncInstalled();
    /// Learns the folders of the sessions at once (one look at the metadata cache, one walk over
    /// the projects' folders), so that a pull of thousands looks for none of them one by one.
    QCoro::Task<void> learnProjectsOf(QSet<QString> sessionIds);
    /// Moves the session's transcript (and tombstone) from the folder of `fromProject` into the
    /// folder of `toProject`, replacing a transcript there; runs in the session's write queue.
    QCoro::Task<void> moveToProject(QString sessionId, QString fromProject, QString toProject);
    /// Upserts every transcript's summary and drops the cache rows of the others; 0 without a
    /// cache or on any error.
    QCoro::Task<int> reconcileMetadataCache();

    // ---- Answers cut off by a crash ----
    /// Keeps the text of an answer while it streams (replacing the kept one), so that a crash
    /// of the program loses nothing the user already saw.
    void savePartialAnswer(const QString &sessionId, const QString &text);
    /// The answer ended (written to the transcript, failed or stopped): nothing to keep.
    void clearPartialAnswer(const QString &sessionId);
    /// An answer a crash cut off is appended to the transcript, marked with the finish reason
    /// "interrupted", so that the conversation keeps what was shown and the model next sees a
    /// reply to the prompt rather than two prompts in a row. A prompt this device sent before
    /// this store was made that has no answer and no kept text lost its answer (the disk did not
    /// take it before the program ended): it gets an empty answer marked "unsaved". True when
    /// an answer was added (written, or kept in memory when the disk still refuses it).
    QCoro::Task<bool> recoverPartialAnswer(QString sessionId);

    void setActiveTail(const QString &sessionId, const std::optional<QString> &uuid) { _activeTail.insert(sessionId, uuid); }
    void clearActiveTail(const QString &sessionId) { _activeTail.remove(sessionId); }
    std::optional<QString> activeTailFor(const QString &sessionId) const { return _activeTail.value(sessionId); }
    bool hasActiveTailOverride(const QString &sessionId) const { return _activeTail.contains(sessionId); }
    static QSet<QString> collectSnippedUuids(const MessageList &messages);

    // ---- Chain helpers (static, shared with tests) ----
    using ByUuid = QHash<QString, MessagePtr>;
    using Parents = QHash<QString, std::optional<QString>>;
    static MessageList buildConversationChain(const ByUuid &byUuid, const std::optional<QString> &leaf,
                                              const Parents &parents, QSet<QString> &visited);
    static MessageList recoverOrphanedParallelToolResults(const ByUuid &byUuid, const MessageList &all,
                                                          const MessageList &chain, QSet<QString> &visited);

private:
    struct ChainState;
    struct ChainCacheEntry;
    struct LoadCacheEntry {
        QString sessionId;
        FileStamp stamp;
        MessageList messages;
    };

    /// A transcript's file as it was when a reconciliation confirmed its cache row, and whether
    /// its tombstone existed then.
    struct ReconciledStamp {
        FileStamp stamp;
        bool deleted = false;
    };
    /// A transcript found by a walk over the projects' folders.
    struct DiskTranscript {
        QString sessionId, projectId;
        FileStamp stamp;  // taken before the file was read
        bool deleted = false;
        /// Its summary; none when the file and tombstone are as the last reconciliation left them
        /// (the file was not read).
        std::optional<LogOption> meta;
    };
    /// What a walk over the projects' folders found: the transcripts it could summarise, and the
    /// sessions whose transcript it could not read or decode, each with the entry that lists it
    /// until it can be read (a row it has already is left as it is).
    struct TranscriptWalk {
        std::vector<DiskTranscript> found;
        QHash<QString, LogOption> unreadable;
    };

    std::shared_ptr<SessionWriteLock> _lockFor(const QString &sessionId);
    QCoro::Task<LogOption> _scanMetadata(QString sessionId, QString file);
    /// The summary of the transcript `file` as `stamp` found it (`kept`: the one its lines
    /// already folded).
    static LogOption _metadataFromFile(const QString &sessionId, const QString &file, const FileStamp &stamp,
                                       const QString &ownDevice, const std::optional<TranscriptSummary> &kept);
    /// Every transcript of the user's projects, found, stat'ed and summarised on a worker
    /// thread, in no particular order; with `skipReconciled`, the files unchanged since the
    /// last reconciliation are not read. One that cannot be read or is not UTF-8 is passed over
    /// (logged once while it stays so), never failing the walk of the others.
    QCoro::Task<TranscriptWalk> _walkTranscripts(bool skipReconciled);
    /// The entry of a transcript that cannot be read or decoded: the fallback title, the file's
    /// times and size, this device, the project of its folder, and its lines as far as they can
    /// be counted (at least one: the file has bytes). Nothing of its content is taken.
    static LogOption _unreadableEntry(const QString &sessionId, const QString &projectId, const QString &file,
                                      const QString &ownDevice);
    /// Logs why a transcript could not be read and returns the error the user is shown instead.
    static StateError _unreadableTranscript(const QString &reason);
    /// Logs that a session's transcript was passed over, once for each state of its file.
    void _noteUnreadable(const QString &sessionId, const FileStamp &stamp, const QString &reason);
    QCoro::Task<std::vector<LogOption>> _listFromDisk();
    /// Refreshes the session's cache row; errors are swallowed.
    QCoro::Task<void> _refreshCacheFor(QString sessionId);
    /// The session's unwritten messages, then `messages`, inside the session's write queue.
    QCoro::Task<int> _appendWithUnwritten(QString sessionId, MessageList messages);
    QCoro::Task<int> _appendEntries(QString sessionId, MessageList messages);
    /// The conversation as the file holds it.
    QCoro::Task<MessageList> _loadFromFile(QString sessionId);
    std::optional<QString> _scanProjectFor(const QString &sessionId) const;
    ChainState _loadChainState(const QString &sessionId, const QString &file);
    void _noteLocalChange(const QString &sessionId) const;
    QCoro::Task<void> _tombstone(QString sessionId);
    /// Writes a received or merged transcript into the project's folder (inside the write
    /// queue); `mtime` becomes the file's modification time.
    QCoro::Task<void> _install(QString sessionId, QString project, QByteArray bytes, QDateTime mtime,
                               FileFlush flush = FileFlush::now);

    QString _userId;
    std::shared_ptr<SessionMetadataCache> _metadataCache;
    InstallationIdResolver _installation;
    std::shared_ptr<BackendClock> _clock;
    std::optional<QString> _deviceId;
    QHash<QString, QString> _projectOf;
    /// Transcripts installed with their flush left for syncInstalled.
    QSet<QString> _unsynced;
    /// Held by the syncInstalled under way.
    std::shared_ptr<SessionWriteLock> _flushLock;
    QHash<QString, std::optional<QString>> _activeTail;
    QHash<QString, std::shared_ptr<SessionWriteLock>> _writeLocks;
    std::deque<LoadCacheEntry> _loadCache;
    QHash<QString, ReconciledStamp> _reconciled;
    /// Transcripts passed over as unreadable, with the file's state when that was logged.
    QHash<QString, FileStamp> _unreadableLogged;
    QHash<QString, std::shared_ptr<ChainCacheEntry>> _chainCache;
    std::function<void(const QString &)> _changeListener;
    std::function<void(const QString &)> _restoreListener;
    std::function<void()> _listingListener;
    /// Sessions whose tombstone came from another device during this run.
    QSet<QString> _remotelyDeleted;
    /// Per session, the messages the disk did not take yet, in order.
    QHash<QString, MessageList> _unwritten;
    /// When this store was made: a prompt older than it was sent in an earlier run.
    Timestamp _madeAt = Timestamp::now();
};

}  // namespace tl
