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
    const qint64 cutoffUs = _clock().addSecs(-qint64(_retentionDays) * 86400).toMSecsSinceEpoch() * 1000;
    SessionCleanupResult result;
    QSet<QString> kept;

    const QDir projects(SessionPaths::projectsRoot(_userId));
    if (projects.exists()) {
        for (const QFileInfo &projectDir : listSessionFolderOrThrow(projects, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            const QDir sessions(projectDir.filePath() + QStringLiteral("/sessions"));
            if (!sessions.exists()) continue;
            for (const QFileInfo &file : listSessionFolderOrThrow(sessions, QDir::Files | QDir::NoSymLinks | QDir::Hidden)) {
                const QString name = file.fileName();
                const QString path = file.filePath();
                if (name.endsWith(QLatin1String(".jsonl"))) {
                    const QString sessionId = name.chopped(6);
                    const auto time = cleanupMtimeUs(path);
                    if (!time) {
                        ++result.errors;
                        continue;
                    }
                    if (*time >= cutoffUs) {
                        kept.insert(sessionId);
                        continue;
                    }
                    if (!QFile::remove(path)) {
                        ++result.errors;
                        continue;
                    }
                    const QString tombstone = path + QStringLiteral(".deleted");
                    if (QFile::exists(tombstone) && QFile::remove(tombstone)) ++result.tombstonesDeleted;
                    const QString stats = sessions.filePath(sessionId + QStringLiteral(".stats.json"));
                    if (QFile::exists(stats)) QFile::remove(stats);
                    ++result.jsonlDeleted;
                } else if (name.endsWith(QLatin1String(".jsonl.deleted")) || name.endsWith(QLatin1String(".stats.json"))) {
                    const auto time = cleanupMtimeUs(path);
                    if (!time) {
                        // Already removed with its transcript earlier in this pass.
                        if (!QFile::exists(path)) continue;
                        ++result.errors;
                        continue;
                    }
                    if (*time >= cutoffUs) continue;
                    if (!QFile::remove(path)) {
                        ++result.errors;
                        continue;
                    }
                    if (name.endsWith(QLatin1String(".jsonl.deleted"))) ++result.tombstonesDeleted;
                }
            }
        }
    }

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
