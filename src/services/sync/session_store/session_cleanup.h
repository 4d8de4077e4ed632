#pragma once
// The 30-day retention pass over the user's transcripts, tombstones and statistics files. A
// transcript is only a local copy once it has reached the backend: one that has not (never
// uploaded, or with changes still waiting) is kept, with its tombstone, however old.
#include <QDateTime>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class SessionMetadataCache;

struct SessionCleanupResult {
    int jsonlDeleted = 0;
    int tombstonesDeleted = 0;
    int errors = 0;
    bool operator==(const SessionCleanupResult &) const = default;
    /// "SessionCleanupResult(jsonl=1 tomb=0 err=0)".
    QString toString() const;
};

class SessionCleanup {
public:
    SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, int retentionDays = 30,
                   std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); });

    /// Of the given sessions, those whose newest state is on the backend. Without one every
    /// transcript counts as being there.
    using ReachedBackend = std::function<QCoro::Task<QSet<QString>>(QSet<QString> sessionIds)>;
    void setReachedBackend(ReachedBackend check) { _reachedBackend = std::move(check); }

    /// One pass. Throws when the projects folder or a sessions folder cannot be listed, or when
    /// it cannot be told which sessions reached the backend.
    QCoro::Task<SessionCleanupResult> run();

    int retentionDays() const { return _retentionDays; }

private:
    QString _userId;
    std::shared_ptr<SessionMetadataCache> _metadataCache;
    int _retentionDays;
    std::function<QDateTime()> _clock;
    ReachedBackend _reachedBackend;
};

}  // namespace tl
