/*
 * One retention pass walks the project folders, sorts files older than the cutoff into stale
 * transcripts and other stale files, and deletes only after the whole walk is done. In between,
 * the optional backend check narrows down which transcripts may go. Tombstones and statistics
 * files go with a deleted transcript and stay with one held back for the backend. The ids of
 * surviving transcripts gather in one set, which finally prunes the metadata cache. Trouble with a
 * single file is counted and the pass goes on, while an unlistable folder or a failing backend
 * check ends it before anything is deleted.
 */
#include "services/sync/session_store/session_cleanup.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

QString SessionCleanupResult::toString() const {
    return QStringLiteral("SessionCleanupResult(jsonl=%1 tomb=%2 err=%3)").arg(jsonlDeleted).arg(tombstonesDeleted).arg(errors);
}

SessionCleanup::SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, int retentionDays,
                               std::function<QDateTime()> clock)
    : _userId(std::move(userId)), _metadataCache(std::move(metadataCache)), _retentionDays(retentionDays), _clock(std::move(clock)) {}

namespace {

// QDir gives an empty list for a folder it cannot read, which would look like a project without
// sessions and let their metadata rows be pruned. Throwing keeps the two cases apart.
QFileInfoList listSessionFolderOrThrow(const QDir &dir, QDir::Filters filters) {
    if (!dir.isReadable()) throw StateError(QStringLiteral("Cannot list ") + dir.path());
    return dir.entryInfoList(filters, QDir::NoSort);
}

/// The file's modification time in microseconds; none when it cannot be read.
std::optional<qint64> cleanupMtimeUs(const QString &path) {
    const FileStamp stamp = fileStamp(path);
    if (!stamp.exists) return std::nullopt;
    return stamp.mtimeUs;
}

}  // namespace

QCoro::Task<SessionCleanupResult> SessionCleanup::run() {
    // The cutoff is in microseconds to match mtimeUs. With 30 days it lies 30 * 86400 = 2,592,000
    // seconds back; widening to qint64 first keeps the product from overflowing an int.
    const qint64 cutoffUs = _clock().addSecs(-qint64(_retentionDays) * 86400).toMSecsSinceEpoch() * 1000;
    SessionCleanupResult result;
    // Session ids whose metadata rows must survive: fresh transcripts, those held back for the
    // backend and those whose removal failed.
    QSet<QString> kept;

    // First what is stale, then, once it is known which of the stale sessions are safe on the
    // backend, the removals.
    struct StaleTranscript {
        QString sessionId;
        QString path;
        QString statsPath;
    };
    std::vector<StaleTranscript> staleTranscripts;
    QStringList staleOthers;  // tombstones and statistics files
    const QDir projects(SessionPaths::projectsRoot(_userId));
    if (projects.exists()) {
        for (const QFileInfo &projectDir : listSessionFolderOrThrow(projects, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            const QDir sessions(projectDir.filePath() + QStringLiteral("/sessions"));
            if (!sessions.exists()) continue;
            // Hidden is needed because QDir otherwise leaves out dot files, and a transcript not
            // seen here would be missing from the kept set.
            for (const QFileInfo &file : listSessionFolderOrThrow(sessions, QDir::Files | QDir::NoSymLinks | QDir::Hidden)) {
                const QString name = file.fileName();
                const QString path = file.filePath();
                const bool transcript = name.endsWith(QLatin1String(".jsonl"));
                if (!transcript && !name.endsWith(QLatin1String(".jsonl.deleted")) && !name.endsWith(QLatin1String(".stats.json")))
                    continue;
                const auto time = cleanupMtimeUs(path);
                if (!time) {
                    ++result.errors;
                    continue;
                }
                if (transcript) {
                    // Drops the six characters of ".jsonl", so "abc.jsonl" gives "abc". A file
                    // dated exactly at the cutoff still counts as fresh.
                    const QString sessionId = name.chopped(6);
                    if (*time >= cutoffUs) kept.insert(sessionId);
                    else staleTranscripts.push_back({sessionId, path, sessions.filePath(sessionId + QStringLiteral(".stats.json"))});
                } else if (*time < cutoffUs) {
                    staleOthers << path;
                }
            }
        }
    }

    QSet<QString> removable;
    for (const StaleTranscript &stale : staleTranscripts) removable.insert(stale.sessionId);
    // With no stale transcript the backend is not asked. Otherwise its answer replaces the set, so
    // an id it leaves out is held back.
    if (_reachedBackend && !removable.isEmpty()) {
        auto check = _reachedBackend(removable);
        removable = co_await std::move(check);
    }
    QSet<QString> keptPaths;  // the tombstones and costs of transcripts kept for the backend stay too
    for (const StaleTranscript &stale : staleTranscripts) {
        if (!removable.contains(stale.sessionId)) {
            kept.insert(stale.sessionId);
            // These are compared as text with the paths in staleOthers, which works because both
            // are built from the same sessions folder path.
            keptPaths << stale.path + QStringLiteral(".deleted") << stale.statsPath;
            continue;
        }
        // A transcript that could not be removed is still on disk, so its id is kept and its
        // metadata row stays.
        if (!QFile::remove(stale.path)) {
            ++result.errors;
            kept.insert(stale.sessionId);
            continue;
        }
        const QString tombstone = stale.path + QStringLiteral(".deleted");
        if (QFile::exists(tombstone) && QFile::remove(tombstone)) ++result.tombstonesDeleted;
        if (QFile::exists(stale.statsPath)) QFile::remove(stale.statsPath);
        ++result.jsonlDeleted;
    }
    for (const QString &path : std::as_const(staleOthers)) {
        // Already removed with its transcript above, or kept with it.
        if (!QFile::exists(path) || keptPaths.contains(path)) continue;
        if (!QFile::remove(path)) {
            ++result.errors;
            continue;
        }
        if (path.endsWith(QLatin1String(".jsonl.deleted"))) ++result.tombstonesDeleted;
    }

    // The cache deletes rows missing from the set, so this waits until the outcome of each removal
    // is known. The files are already gone by then, so a cache failure is only logged and counted.
    if (result.jsonlDeleted > 0 && _metadataCache) {
        try {
            auto retain = _metadataCache->retainOnly(kept);
            co_await std::move(retain);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[SessionCleanup] retainOnly failed: ") + QString::fromUtf8(e.what()));
            ++result.errors;
        }
    }
    co_return result;
}

}  // namespace tl
