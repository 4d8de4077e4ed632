#pragma once
// The local mirror of every session's summary (title, counts, project, fork origin), so that
// lists and project lookups need not read transcripts.
#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "types/log_option.h"

namespace tl {

class SessionMetadataCache {
public:
    virtual ~SessionMetadataCache() = default;
    /// The cached summary of a session of this user, or none.
    virtual QCoro::Task<std::optional<LogOption>> getById(QString sessionId) = 0;
    /// Inserts or overwrites the session's row.
    virtual QCoro::Task<void> upsert(LogOption meta) = 0;
    /// This user's sessions that are not deleted, newest modification first.
    virtual QCoro::Task<std::vector<LogOption>> list() = 0;
    /// The first `limit` of those that hold at least one line (a cache that can ask for fewer
    /// rows than list() reads overrides this).
    virtual QCoro::Task<std::vector<LogOption>> listRecent(int limit) {
        auto listing = list();
        std::vector<LogOption> entries = co_await std::move(listing);
        std::erase_if(entries, [](const LogOption &e) { return e.lineCount <= 0; });
        if (entries.size() > size_t(limit)) entries.resize(size_t(limit));
        co_return entries;
    }
    /// The cached project ids of those of the sessions that have one, deleted or not (as getById
    /// gives them; a cache that can read them at once overrides this).
    virtual QCoro::Task<QHash<QString, QString>> projectIdsOf(QSet<QString> sessionIds) {
        QHash<QString, QString> out;
        for (const QString &id : sessionIds) {
            auto lookup = getById(id);
            if (const std::optional<LogOption> row = co_await std::move(lookup); row && row->projectId)
                out.insert(id, *row->projectId);
        }
        co_return out;
    }
    /// Deletes this user's rows whose session id is not in the set.
    virtual QCoro::Task<void> retainOnly(QSet<QString> sessionIds) = 0;
};

}  // namespace tl
