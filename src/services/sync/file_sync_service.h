#pragma once
// The one engine behind every sync of user files with a backend table (a project's instruction
// files, sub-agents' memory files, memory notes). A kind is described once (FileSyncKind: its
// table's calls, the file a row names, the outbox entry that names a file, which files may leave
// the device); the engine does the rest the same way for all of them:
//
// - a push sends the file as it is on disk right after a local write or delete; when the
//   backend cannot take it the file is queued in the outbox (one entry per file, naming the
//   file only: the drain sends what the file holds then);
// - a pull applies the user's rows after the kind's cursor, in the backend's order, a page at a
//   time. A row that names no file this device may write is skipped with its reason logged, and
//   the cursor moves past it: one bad row never stops the pulls that follow. A row that cannot
//   be applied here (a file that cannot be written or removed) is kept on the device and tried
//   again on its own at each pull until it applies or a later version of its file does, and the
//   cursor moves past it too, so the rows after it are not fetched again;
// - a conflict is decided by versions, not by the clocks of two machines. For each file the
//   device keeps the backend version (user_seq) it last applied or sent, with a digest of the
//   content then. A pulled row newer than that replaces the file unless the file has changed
//   since (an edit not yet sent): that edit is kept and queued, and once sent it is the newer
//   version everywhere. Only for a file the device holds no version of yet (it has never sent
//   or received it, or did so before versions were kept) are modification times compared,
//   since nothing else is known of it;
// - with a conditional write (FileSyncKind::writeAt), an upload is made at the version the device
//   holds. When the backend holds a version the device had not seen, that version stays the file
//   on every device, and the device's own is kept beside it as a conflict copy, sent like any
//   file: no confirmed edit goes without a trace. Without one, the upload replaces the row;
// - a deletion only ever removes the version the device deleted: its tombstone is written only
//   while the row is still at the version the device held, and a pulled edit the device had not
//   seen brings back the file it deleted. An edit made after a version on another device is
//   never taken away by a deletion of that version.
#include <QFile>
#include <QHash>
#include <QSet>

#include <memory>
#include <vector>

#include "services/sync/file_sync.h"
#include "services/sync/local_database.h"
#include "services/sync/outbox.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

/// What the engine needs to know about one kind of synced file. `Row` carries `content`,
/// `deleted` and `userSeq`; `time` names its time field.
template <typename Row>
struct FileSyncKind {
    QString tag;            // the log lines' tag, "[sync/…]"
    QString cursorKey;      // sync_kv key of the pull cursor
    QString versionPrefix;  // sync_kv key prefix of the per-file versions
    QStringList pendingKinds;
    QDateTime Row::*time = nullptr;

    static FileSyncKind named(QString tag, QString cursorKey, QString versionPrefix, QStringList pendingKinds,
                              QDateTime Row::*time) {
        FileSyncKind k;
        k.tag = std::move(tag);
        k.cursorKey = std::move(cursorKey);
        k.versionPrefix = std::move(versionPrefix);
        k.pendingKinds = std::move(pendingKinds);
        k.time = time;
        return k;
    }

    /// The outbox entry that names the row's file.
    std::function<FileSyncOpId(const Row &)> opIdOf;
    /// The file an entry of `kind` names, from its parts (a reason when it names none).
    std::function<FileSyncDecoded<Row>(const QString &kind, const QStringList &parts)> seedOf;
    /// The parts of an entry queued in the older form (names joined by "|"), where that form
    /// could be read back; none otherwise.
    std::function<std::optional<QStringList>(const QString &kind, const QString &rowId)> legacyParts;
    /// The file a row names (`forWrite`: the folders may be made), or why it names none here.
    std::function<FileSyncDecoded<QString>(const Row &, bool forWrite)> target;
    /// The row a file read from disk is sent as, given its seed; none when files of this kind
    /// never leave the device (their deletions still do). Unset: the seed itself.
    std::function<std::optional<Row>(const Row &seed)> sentIdentity;
    /// Why the file may not be sent now (empty: it may); checked on the content read from disk.
    std::function<QString(const Row &)> withheld;
    /// Whether the file may be sent to the backend at all now (unset: always).
    std::function<QCoro::Task<bool>(Row seed)> maySend;

    /// Writes the row; answers the user_seq the backend gave it when it says. Unused with writeAt.
    std::function<QCoro::Task<std::optional<qint64>>(Row)> upsert;
    /// Writes the row only while the file's row is at version `ifAt` (without one: only when
    /// there is none yet). With it, `fetchCurrent` and `conflictCopyOf` are set too.
    std::function<QCoro::Task<FileSyncWritten>(Row, std::optional<qint64> ifAt)> writeAt;
    /// The backend's row of the file `seed` names, when there is one.
    std::function<QCoro::Task<std::optional<Row>>(Row seed)> fetchCurrent;
    /// The seed of the n-th conflict copy of the row's file (n from 1), named for this device.
    std::function<Row(const Row &, int n)> conflictCopyOf;
    /// Writes a tombstone for the row's file; with a version, only while the file's row is at
    /// that version (without one, whatever the row holds).
    std::function<QCoro::Task<FileSyncWritten>(Row, std::optional<qint64> ifAt)> softDelete;
    /// The user's rows after the cursor, in ascending user_seq, as the backend sent them; at most
    /// `limit` of them.
    std::function<QCoro::Task<Json>(qint64 cursor, int limit)> fetchAfter;
    std::function<FileSyncDecoded<Row>(const Json &)> decode;
    /// Rows that are not the user's own (they never move the cursor). Unset: none.
    std::function<QCoro::Task<std::vector<Row>>()> fetchShared;
    std::function<void(const Row &)> afterWrite;
    std::function<void(const Row &)> afterRemove;
    /// An edit met a version another device sent first, and no caller is there to hear of it
    /// (it waited in the outbox), or no conflict copy could be made for it: `copy` is the copy the
    /// edit was kept as; none when there is none (the edit then stays in the file on this device
    /// only and is not tried again).
    std::function<void(const Row &file, const std::optional<Row> &copy)> reportConflict;
};

/// A version of a file that lost a race and for which no conflict copy could be made.
class FileSyncUnplaceable : public StateError {
public:
    using StateError::StateError;
};

/// What became of an upload: sent (or nothing to send), or queued; and the conflict copy the
/// device's version was kept as, when the backend held a version the device had not seen.
template <typename Row>
struct FileSyncPushed {
    bool sent = true;
    std::optional<Row> conflictCopy;
    explicit operator bool() const { return sent; }
};

template <typename Row>
class FileSyncService {
public:
    /// Rows asked for in one request: each carries a whole file.
    static constexpr int defaultPageSize = 200;
    /// Failed rows kept to be tried again; with this many waiting, a further failure holds the
    /// cursor before it instead (nothing is dropped).
    static constexpr int maxKeptFailures = 100;

    FileSyncService(QString userId, LocalDatabase *db, FileSyncKind<Row> kind)
        : _userId(std::move(userId)), _db(db), _kind(std::move(kind)) {}
    void setPageSize(int rows) { _pageSize = std::max(1, rows); }

    const QString &userId() const { return _userId; }
    const FileSyncKind<Row> &kind() const { return _kind; }

    /// Sends the file `seed` names as it is now. Sent when sent or when there is nothing to send
    /// (no file, or withheld); not when queued. A file that cannot be read fails the push.
    QCoro::Task<FileSyncPushed<Row>> pushOne(Row seed);
    /// Sends a tombstone for the file. True when sent, or when the backend already holds a later
    /// version (nothing is deleted then); false when queued.
    QCoro::Task<bool> pushDelete(Row seed);
    /// Sends the queued files as they are now; the number of entries handled.
    QCoro::Task<int> drainPending();
    /// Applies the user's rows after the cursor a page at a time, then the rows that failed
    /// before, then the shared rows. ok false when the rows could not be fetched (nothing moves
    /// past the last page stored) or a row could not be applied (it is kept and tried again).
    QCoro::Task<FileSyncPullResult> pull();

    /// The file `seed` names as it is on disk; none when it does not exist or never leaves the
    /// device. Throws StateError when it exists but cannot be read.
    std::optional<Row> readLocalRow(const Row &seed) const;
    /// The file an outbox entry names: its structured form, else the older joined form.
    FileSyncDecoded<Row> decodeOpId(const QString &kind, const QString &rowId) const {
        std::optional<QStringList> parts = decodeFileSyncOpId(rowId);
        if (!parts && _kind.legacyParts) parts = _kind.legacyParts(kind, rowId);
        if (!parts) return FileSyncDecoded<Row>::skip(QStringLiteral("the entry names no file"));
        return _kind.seedOf(kind, *parts);
    }
    QString rowIdOf(const Row &row) const { return encodeFileSyncOpId(_kind.opIdOf(row).parts); }

private:
    QString versionKey(const Row &row) const { return _kind.versionPrefix + rowIdOf(row); }
    QCoro::Task<void> enqueue(Row seed);
    /// The queued entries, by the file they name (its version key).
    QCoro::Task<QHash<QString, QList<qint64>>> queued();
    /// Sends `local` (none: a tombstone for `seed`), records the version, and drops the entries
    /// for the file queued before; queues the file when the backend cannot take it.
    QCoro::Task<FileSyncPushed<Row>> sendOrQueueFile(Row seed, std::optional<Row> local);
    /// Sends `local` (none: a tombstone for `seed`, against the version held) and records the
    /// version the backend now holds for the file; answers the conflict copy `local` was kept as,
    /// if it was. Throws when the backend cannot take it.
    QCoro::Task<std::optional<Row>> sendFile(Row seed, std::optional<Row> local);
    /// sendFile of a file with writeAt: at the version held, else kept as a conflict copy.
    QCoro::Task<std::optional<Row>> sendAtHeldVersion(Row seed, Row local);
    /// Sends `local`'s content as a new conflict copy of its file and writes it here; none when
    /// no name for one could be found.
    QCoro::Task<std::optional<Row>> keepConflictCopy(Row local);
    QCoro::Task<void> recordSent(const Row &row, std::optional<qint64> seq, QString digest);
    /// `queuedFiles`: the outbox entries waiting, by the version key of the file they name.
    QCoro::Task<FileSyncOutcome> applyRow(Row row, QHash<QString, QList<qint64>> queuedFiles);
    /// applyRow with its failure caught and its outcome logged.
    QCoro::Task<FileSyncOutcome> takeRow(Row row, QHash<QString, QList<qint64>> queuedFiles);
    void logOutcome(const FileSyncOutcome &outcome, const Row &row) const;
    /// Decodes and applies one of the user's pulled rows.
    QCoro::Task<FileSyncOutcome> takeRaw(const Json &raw, QHash<QString, QList<qint64>> queuedFiles);
    QString failedKey() const { return _kind.cursorKey + QStringLiteral(".failed"); }
    /// The rows kept after they failed, as the backend sent them.
    QCoro::Task<Json> readFailed();
    QCoro::Task<void> writeFailed(Json rows);

    QString _userId;
    LocalDatabase *_db;
    FileSyncKind<Row> _kind;
    int _pageSize = defaultPageSize;
};

template <typename Row>
QCoro::Task<Json> FileSyncService<Row>::readFailed() {
    auto read = _db->readKv(_userId, failedKey());
    const std::optional<QString> text = co_await std::move(read);
    std::optional<Json> rows = text ? parseJson(*text) : std::nullopt;
    co_return rows && rows->is_array() ? *rows : Json::array();
}

template <typename Row>
QCoro::Task<void> FileSyncService<Row>::writeFailed(Json rows) {
    auto write = _db->writeKv(_userId, failedKey(), fromStd(rows.dump()));
    co_await std::move(write);
}

template <typename Row>
std::optional<Row> FileSyncService<Row>::readLocalRow(const Row &seed) const {
    std::optional<Row> row = _kind.sentIdentity ? _kind.sentIdentity(seed) : std::optional<Row>(seed);
    if (!row) return std::nullopt;
    const FileSyncDecoded<QString> path = _kind.target(seed, false);
    if (!path.value) return std::nullopt;
    const std::optional<LocalSyncFile> file = readLocalSyncFile(*path.value);
    if (!file) return std::nullopt;
    row->content = file->content;
    (*row).*(_kind.time) = file->mtime;
    row->deleted = false;
    return row;
}

template <typename Row>
QCoro::Task<void> FileSyncService<Row>::enqueue(Row seed) {
    const FileSyncOpId id = _kind.opIdOf(seed);
    auto task = enqueueFileSyncOp(_db, _userId, id.kind, encodeFileSyncOpId(id.parts));
    co_await std::move(task);
}

template <typename Row>
QCoro::Task<QHash<QString, QList<qint64>>> FileSyncService<Row>::queued() {
    auto read = _db->readPendingForKinds(_userId, _kind.pendingKinds);
    const QList<PendingOp> ops = co_await std::move(read);
    QHash<QString, QList<qint64>> byFile;
    for (const PendingOp &op : ops)
        if (const FileSyncDecoded<Row> seed = decodeOpId(op.kind, op.rowId); seed.value) byFile[versionKey(*seed.value)] << op.id;
    co_return byFile;
}

template <typename Row>
QCoro::Task<void> FileSyncService<Row>::recordSent(const Row &row, std::optional<qint64> seq, QString digest) {
    const QString key = versionKey(row);
    std::optional<qint64> known = seq;
    if (!known) {
        // The backend did not say which version it made: the one held before stays the mark.
        auto read = readFileSyncVersion(_db, _userId, key);
        const std::optional<FileSyncVersion> before = co_await std::move(read);
        known = before ? before->seq : 0;
    }
    auto write = writeFileSyncVersion(_db, _userId, key, FileSyncVersion{*known, std::move(digest)});
    co_await std::move(write);
}

template <typename Row>
QCoro::Task<FileSyncPushed<Row>> FileSyncService<Row>::sendOrQueueFile(Row seed, std::optional<Row> local) {
    // Entries queued after this point (a later change failing to go) must stay.
    auto listing = queued();
    const QHash<QString, QList<qint64>> waiting = co_await std::move(listing);
    const QList<qint64> queuedBefore = waiting.value(versionKey(seed));
    _db->throwIfClosed();
    FileSyncPushed<Row> pushed;
    try {
        auto sending = sendFile(seed, local);
        pushed.conflictCopy = co_await std::move(sending);
    } catch (const FileSyncUnplaceable &e) {
        // Sent again it would meet the same version: it is not queued, and the user is told.
        logLine(QStringLiteral("%1 %2 stays on this device only: %3").arg(_kind.tag, rowIdOf(seed), QString::fromUtf8(e.what())));
        if (_kind.reportConflict) _kind.reportConflict(seed, std::nullopt);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("%1 %2 queued: %3").arg(_kind.tag, rowIdOf(seed), QString::fromUtf8(e.what())));
        pushed.sent = false;
    }
    if (!pushed.sent) {
        auto queueing = enqueue(seed);
        co_await std::move(queueing);
        co_return pushed;
    }
    for (const qint64 id : queuedBefore) {
        auto removing = _db->deletePending(id);
        co_await std::move(removing);
    }
    co_return pushed;
}

template <typename Row>
QCoro::Task<std::optional<Row>> FileSyncService<Row>::sendFile(Row seed, std::optional<Row> local) {
    _db->throwIfClosed();  // signed out meanwhile: the client may speak for the next user now
    if (local && _kind.writeAt) {
        auto sending = sendAtHeldVersion(seed, *local);
        co_return co_await std::move(sending);
    }
    if (local) {
        auto sending = _kind.upsert(*local);
        const std::optional<qint64> seq = co_await std::move(sending);
        auto record = recordSent(seed, seq, fileSyncDigest(local->content));
        co_await std::move(record);
        co_return std::nullopt;
    }
    auto reading = readFileSyncVersion(_db, _userId, versionKey(seed));
    const std::optional<FileSyncVersion> held = co_await std::move(reading);
    const std::optional<qint64> ifAt = held && held->seq > 0 ? std::optional<qint64>(held->seq) : std::nullopt;
    auto sending = _kind.softDelete(seed, ifAt);
    const FileSyncWritten deleted = co_await std::move(sending);
    if (deleted.superseded)
        logLine(QStringLiteral("%1 %2 not deleted: another device changed it after version %3; it comes back at the next pull")
                    .arg(_kind.tag, rowIdOf(seed))
                    .arg(ifAt.value_or(0)));
    // Held as deleted here: the later version a pull brings is then taken as it is.
    auto record = recordSent(seed, deleted.seq, QString());
    co_await std::move(record);
    co_return std::nullopt;
}

template <typename Row>
QCoro::Task<std::optional<Row>> FileSyncService<Row>::sendAtHeldVersion(Row seed, Row local) {
    const QString digest = fileSyncDigest(local.content);
    auto reading = readFileSyncVersion(_db, _userId, versionKey(seed));
    const std::optional<FileSyncVersion> held = co_await std::move(reading);
    std::optional<qint64> ifAt = held && held->seq > 0 ? std::optional<qint64>(held->seq) : std::nullopt;
    // A second round only after a deletion this device had not seen: the edit stands over it.
    for (int round = 0; round < 2; ++round) {
        auto writing = _kind.writeAt(local, ifAt);
        const FileSyncWritten written = co_await std::move(writing);
        if (!written.superseded) {
            auto record = recordSent(seed, written.seq, digest);
            co_await std::move(record);
            co_return std::nullopt;
        }
        auto fetching = _kind.fetchCurrent(seed);
        const std::optional<Row> current = co_await std::move(fetching);
        if (!current || !current->userSeq)
            throw StateError(QStringLiteral("the backend refused the write and shows no version of the file"));
        if (current->deleted) {
            ifAt = current->userSeq;
            continue;
        }
        if (fileSyncDigest(current->content) == digest) {  // the same text arrived from elsewhere
            auto record = recordSent(seed, current->userSeq, digest);
            co_await std::move(record);
            co_return std::nullopt;
        }
        // The backend's version stays the file; this device's goes beside it first, so that a
        // failure on the way leaves the edit in the file and queued.
        auto keeping = keepConflictCopy(local);
        std::optional<Row> copy = co_await std::move(keeping);
        if (!copy) throw FileSyncUnplaceable(QStringLiteral("no name is left for a conflict copy"));
        const FileSyncDecoded<QString> path = _kind.target(seed, true);
        const auto stillInside = [this, &seed, &path] {
            const FileSyncDecoded<QString> again = _kind.target(seed, true);
            return again.value && again.value == path.value;
        };
        if (!path.value || !writeSyncFile(*path.value, current->content, (*current).*(_kind.time), stillInside))
            throw StateError(QStringLiteral("cannot write the backend's version of the file"));
        if (_kind.afterWrite) _kind.afterWrite(*current);
        auto record = recordSent(seed, current->userSeq, fileSyncDigest(current->content));
        co_await std::move(record);
        logLine(QStringLiteral("%1 %2 changed on another device after version %3: this device's version is kept as %4")
                    .arg(_kind.tag, rowIdOf(seed))
                    .arg(ifAt.value_or(0))
                    .arg(rowIdOf(*copy)));
        co_return copy;
    }
    throw StateError(QStringLiteral("the file changed again while it was sent"));
}

template <typename Row>
QCoro::Task<std::optional<Row>> FileSyncService<Row>::keepConflictCopy(Row local) {
    constexpr int maxCopies = 50;
    const FileSyncDecoded<QString> own = _kind.target(local, true);
    for (int n = 1; n <= maxCopies; ++n) {
        Row copy = _kind.conflictCopyOf(local, n);
        copy.content = local.content;
        copy.deleted = false;
        const FileSyncDecoded<QString> path = _kind.target(copy, true);
        if (!path.value) co_return std::nullopt;
        if (path.value == own.value) continue;  // a copy that lost a race again: its next number
        // The same edit may be sent twice at once (pushed and drained): one copy of it is enough.
        if (const std::optional<LocalSyncFile> there = readLocalSyncFile(*path.value)) {
            if (there->content == copy.content) co_return copy;
            continue;
        }
        auto writing = _kind.writeAt(copy, std::nullopt);
        FileSyncWritten written = co_await std::move(writing);
        if (written.superseded) {  // a copy of that name is on the backend already
            auto fetching = _kind.fetchCurrent(copy);
            const std::optional<Row> stored = co_await std::move(fetching);
            if (!stored || stored->deleted || stored->content != copy.content) continue;
            written.seq = stored->userSeq;
        }
        if (!writeSyncFile(*path.value, copy.content, copy.*(_kind.time)))
            throw StateError(QStringLiteral("cannot write the conflict copy"));
        auto record = recordSent(copy, written.seq, fileSyncDigest(copy.content));
        co_await std::move(record);
        co_return copy;
    }
    co_return std::nullopt;
}

template <typename Row>
QCoro::Task<FileSyncPushed<Row>> FileSyncService<Row>::pushOne(Row seed) {
    const std::optional<Row> local = readLocalRow(seed);
    if (!local) co_return FileSyncPushed<Row>{};
    if (_kind.withheld)
        if (const QString why = _kind.withheld(*local); !why.isEmpty()) {
            logLine(QStringLiteral("%1 %2 kept on this device: %3").arg(_kind.tag, rowIdOf(seed), why));
            co_return FileSyncPushed<Row>{};
        }
    if (_kind.maySend) {
        auto asking = _kind.maySend(seed);
        if (!(co_await std::move(asking))) co_return FileSyncPushed<Row>{};
    }
    auto sending = sendOrQueueFile(seed, local);
    co_return co_await std::move(sending);
}

template <typename Row>
QCoro::Task<bool> FileSyncService<Row>::pushDelete(Row seed) {
    if (_kind.maySend) {
        auto asking = _kind.maySend(seed);
        if (!(co_await std::move(asking))) co_return true;
    }
    auto sending = sendOrQueueFile(seed, std::nullopt);
    const auto pushed = co_await std::move(sending);
    co_return pushed.sent;
}

template <typename Row>
QCoro::Task<int> FileSyncService<Row>::drainPending() {
    auto draining = drainOutbox(
        _db, _userId, _kind.pendingKinds,
        [this](PendingOp op) -> QCoro::Task<void> {
            const FileSyncDecoded<Row> seed = decodeOpId(op.kind, op.rowId);
            if (!seed.value) {
                logLine(QStringLiteral("%1 dropped the queued entry %2: %3").arg(_kind.tag, op.rowId, seed.reason));
                co_return;
            }
            if (_kind.maySend) {
                auto asking = _kind.maySend(*seed.value);
                if (!(co_await std::move(asking))) co_return;
            }
            const std::optional<Row> local = readLocalRow(*seed.value);
            if (local && _kind.withheld && !_kind.withheld(*local).isEmpty()) co_return;
            std::optional<Row> copy;
            try {
                auto sending = sendFile(*seed.value, local);
                copy = co_await std::move(sending);
            } catch (const FileSyncUnplaceable &e) {
                // Sent again it would meet the same version: the entry goes, and the user is told.
                logLine(QStringLiteral("%1 %2 stays on this device only: %3").arg(_kind.tag, op.rowId, QString::fromUtf8(e.what())));
                if (_kind.reportConflict) _kind.reportConflict(*seed.value, std::nullopt);
                co_return;
            }
            if (copy && _kind.reportConflict) _kind.reportConflict(*seed.value, copy);
        },
        [this](const PendingOp *op, const std::exception &e) {
            logLine(QStringLiteral("%1 %2 stays queued: %3")
                        .arg(_kind.tag, op ? op->rowId : QStringLiteral("the outbox"), QString::fromUtf8(e.what())));
        });
    co_return co_await std::move(draining);
}

template <typename Row>
QCoro::Task<FileSyncOutcome> FileSyncService<Row>::applyRow(Row row, QHash<QString, QList<qint64>> queuedFiles) {
    const FileSyncDecoded<QString> target = _kind.target(row, !row.deleted);
    if (!target.value) co_return FileSyncOutcome{FileSyncOutcome::skipped, target.reason};
    const QString key = versionKey(row);
    auto reading = readFileSyncVersion(_db, _userId, key);
    const std::optional<FileSyncVersion> held = co_await std::move(reading);
    const qint64 seq = row.userSeq.value_or(0);
    if (held && seq > 0 && seq <= held->seq) co_return FileSyncOutcome{};  // this version or a later one is here

    const std::optional<LocalSyncFile> local = readLocalSyncFile(*target.value);
    const QString localDigest = local ? fileSyncDigest(local->content) : QString();
    const QString remoteDigest = row.deleted ? QString() : fileSyncDigest(row.content);
    FileSyncVersion seen{held ? std::max(seq, held->seq) : seq, remoteDigest};
    bool keepLocal = false;
    // A file deleted here was deleted at an older version than this edit, which this device had
    // not seen: the edit stands, and the deletion waiting to go would only take it away.
    const bool editAfterLocalDeletion = !local && !row.deleted;
    if (editAfterLocalDeletion) {
        for (const qint64 id : queuedFiles.value(key)) {
            auto removing = _db->deletePending(id);
            co_await std::move(removing);
        }
    } else if (localDigest != remoteDigest) {
        if (queuedFiles.contains(key)) keepLocal = true;  // a change that failed to go
        else if (held) keepLocal = localDigest != held->digest;  // changed since the version held
        else keepLocal = local && !(row.*(_kind.time) > local->mtime);
    }
    if (keepLocal) {
        // The local change goes up next and becomes the newer version on every device.
        if (!_kind.sentIdentity || _kind.sentIdentity(row).has_value()) {
            auto queueing = enqueue(row);
            co_await std::move(queueing);
        }
        logLine(QStringLiteral("%1 kept the local change of %2 over the backend's version %3").arg(_kind.tag, rowIdOf(row)).arg(seq));
        // Sent at the version held before, it meets this version it had not seen and is kept
        // beside it rather than over it.
        if (_kind.writeAt) seen = held.value_or(FileSyncVersion{});
    }
    FileSyncOutcome outcome;
    if (!keepLocal && localDigest != remoteDigest) {
        if (row.deleted) {
            if (!QFile::remove(*target.value))
                co_return FileSyncOutcome{FileSyncOutcome::failed, QStringLiteral("cannot delete the file")};
            if (_kind.afterRemove) _kind.afterRemove(row);
        } else {
            const QString path = *target.value;
            const bool written = writeSyncFile(path, row.content, row.*(_kind.time), [this, &row, &path] {
                const FileSyncDecoded<QString> again = _kind.target(row, true);
                return again.value && *again.value == path;
            });
            if (!written)
                co_return FileSyncOutcome{FileSyncOutcome::skipped, QStringLiteral("its folder leads out of the sync folder")};
            if (_kind.afterWrite) _kind.afterWrite(row);
        }
        outcome.kind = FileSyncOutcome::applied;
    }
    auto recording = writeFileSyncVersion(_db, _userId, key, seen);
    co_await std::move(recording);
    co_return outcome;
}

template <typename Row>
void FileSyncService<Row>::logOutcome(const FileSyncOutcome &outcome, const Row &row) const {
    const QString seq = row.userSeq ? QString::number(*row.userSeq) : QStringLiteral("-");
    if (outcome.kind == FileSyncOutcome::skipped)
        logLine(QStringLiteral("%1 skipped a pulled row (user_seq %2): %3").arg(_kind.tag, seq, outcome.reason));
    else if (outcome.kind == FileSyncOutcome::failed)
        logLine(QStringLiteral("%1 could not apply a pulled row (user_seq %2), tried again at the next pull: %3")
                    .arg(_kind.tag, seq, outcome.reason));
}

template <typename Row>
QCoro::Task<FileSyncOutcome> FileSyncService<Row>::takeRow(Row row, QHash<QString, QList<qint64>> queuedFiles) {
    FileSyncOutcome outcome;
    try {
        auto applying = applyRow(row, queuedFiles);
        outcome = co_await std::move(applying);
    } catch (const std::exception &e) {
        outcome = FileSyncOutcome{FileSyncOutcome::failed, QString::fromUtf8(e.what())};
    }
    logOutcome(outcome, row);
    co_return outcome;
}

template <typename Row>
QCoro::Task<FileSyncOutcome> FileSyncService<Row>::takeRaw(const Json &raw, QHash<QString, QList<qint64>> queuedFiles) {
    const FileSyncDecoded<Row> decoded = _kind.decode(raw);
    if (decoded.value) {
        auto taking = takeRow(*decoded.value, std::move(queuedFiles));
        co_return co_await std::move(taking);
    }
    Row row{};
    row.userSeq = fileSyncUserSeq(raw);
    const FileSyncOutcome outcome{FileSyncOutcome::skipped, decoded.reason};
    logOutcome(outcome, row);
    co_return outcome;
}

template <typename Row>
QCoro::Task<FileSyncPullResult> FileSyncService<Row>::pull() {
    FileSyncPullResult result;
    const auto count = [&result](const FileSyncOutcome &outcome) {
        if (outcome.kind == FileSyncOutcome::applied) ++result.applied;
        if (outcome.kind == FileSyncOutcome::skipped) ++result.skipped;
        if (outcome.kind == FileSyncOutcome::failed) ++result.failed;
    };
    try {
        auto readCursor = readFileSyncCursor(_db, _userId, _kind.cursorKey);
        qint64 cursor = co_await std::move(readCursor);
        auto readingFailed = readFailed();
        const Json failedBefore = co_await std::move(readingFailed);
        auto listing = queued();
        const QHash<QString, QList<qint64>> queuedFiles = co_await std::move(listing);
        Json kept = Json::array();  // the failed rows to try again at the next pull
        const auto keep = [&kept](const Json &raw) {
            const std::optional<qint64> seq = fileSyncUserSeq(raw);
            for (const Json &k : kept)
                if (fileSyncUserSeq(k) == seq) return;
            kept.push_back(raw);
        };
        // Page by page; the cursor moves past every row taken, skipped or kept (stored with the
        // kept rows first, so a pull cut between the two fetches the rows again rather than
        // losing one). Only with the kept rows full does a failure hold the cursor before it.
        bool held = false;
        size_t keptStored = 0;  // of `kept`, stored after the rows that failed before
        for (bool more = true; more && !held;) {
            _db->throwIfClosed();
            auto fetching = _kind.fetchAfter(cursor, _pageSize);
            const Json rows = co_await std::move(fetching);
            qint64 done = cursor;
            for (const Json &raw : rows) {
                auto taking = takeRaw(raw, queuedFiles);
                const FileSyncOutcome outcome = co_await std::move(taking);
                count(outcome);
                if (outcome.kind == FileSyncOutcome::failed) {
                    if (int(failedBefore.size() + kept.size()) >= maxKeptFailures) held = true;
                    else keep(raw);
                }
                if (!held) done = std::max(done, fileSyncUserSeq(raw).value_or(0));
            }
            // The backend bounds the bytes of an answer as well as its rows: a page with fewer
            // rows than asked for may still not be the last. Only an empty one is (or one that
            // does not move past the cursor, which would be asked for again).
            more = rows.is_array() && done > cursor;
            if (done > cursor) {
                if (kept.size() > keptStored) {
                    Json waiting = failedBefore;
                    for (const Json &k : kept) waiting.push_back(k);
                    auto writingFailed = writeFailed(std::move(waiting));
                    co_await std::move(writingFailed);
                    keptStored = kept.size();
                }
                auto write = writeFileSyncCursor(_db, _userId, _kind.cursorKey, done);
                co_await std::move(write);
                cursor = done;
            }
        }
        // The rows that failed before, each on its own: a later version of the file taken above
        // makes an older row unchanged, and it leaves the list.
        for (const Json &raw : failedBefore) {
            auto taking = takeRaw(raw, queuedFiles);
            const FileSyncOutcome outcome = co_await std::move(taking);
            count(outcome);
            if (outcome.kind == FileSyncOutcome::failed) keep(raw);
        }
        if (!failedBefore.empty() || !kept.empty()) {
            auto writingFailed = writeFailed(kept);
            co_await std::move(writingFailed);
        }
        if (_kind.fetchShared) {
            _db->throwIfClosed();
            auto sharing = _kind.fetchShared();
            const std::vector<Row> shared = co_await std::move(sharing);
            for (const Row &row : shared) {
                auto taking = takeRow(row, queuedFiles);
                count(co_await std::move(taking));
            }
        }
    } catch (const std::exception &e) {
        logLine(_kind.tag + QStringLiteral(" pull failed: ") + QString::fromUtf8(e.what()));
        co_return FileSyncPullResult{};
    }
    result.ok = result.failed == 0;
    co_return result;
}

}  // namespace tl
