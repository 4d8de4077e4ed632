/*
 * Converts agent-memory rows between the backend's JSON and RemoteAgentMemoryRow, and sends reads
 * and writes of their table through the backend client. A pull fetches raw rows past a sequence
 * number and passes them through decodeRow. Both writes build their body with the same helper, so
 * a tombstone has the same columns as a live file. No state is kept between calls apart from the
 * client pointer, which this class does not delete.
 */
#include "services/sync/data/agent_memory_remote_data_source.h"

#include "services/supabase/backend_client.h"
#include "services/sync/file_sync.h"
#include "types/timestamp.h"

namespace tl {

namespace {

const QString kAgentMemoryTable = QStringLiteral("cc_agent_memory_files");

std::string agentMemoryIso(const QDateTime &t) { return toStd(Timestamp::fromDateTime(t).toIso8601()); }

// The user comes from the argument because the row struct has no user field. userSeq is left out
// of the body: the backend assigns it, and the writes read it back from the answer.
Json agentMemoryBody(const RemoteAgentMemoryRow &row, const QString &userId) {
    return Json{{"user_id", toStd(userId)},          {"project_id", toStd(row.projectId)}, {"scope", toStd(row.scope)},
                {"agent_type", toStd(row.agentType)}, {"file_name", toStd(row.fileName)},   {"content", toStd(row.content)},
                {"mtime", agentMemoryIso(row.mtime)}, {"deleted", row.deleted}};
}

}  // namespace

// Checks run in order and the first failure gives the reason, so a row lacking both "mtime" and
// "scope" is reported as "no mtime".
FileSyncDecoded<RemoteAgentMemoryRow> SupabaseAgentMemoryRemoteDataSource::decodeRow(const Json &row) {
    using Decoded = FileSyncDecoded<RemoteAgentMemoryRow>;
    if (!row.is_object()) return Decoded::skip(QStringLiteral("not an object"));
    const std::optional<QDateTime> mtime = fileSyncTime(row.value("mtime", Json()));
    if (!mtime) return Decoded::skip(QStringLiteral("no mtime"));
    const Json scope = row.value("scope", Json());
    if (!scope.is_string()) return Decoded::skip(QStringLiteral("no scope"));
    // An empty text passes here; only an absent or non-text value is skipped.
    for (const char *key : {"agent_type", "file_name"})
        if (!row.value(key, Json()).is_string()) return Decoded::skip(QStringLiteral("no ") + QLatin1String(key));
    RemoteAgentMemoryRow r;
    const Json project = row.value("project_id", Json());
    // A null or non-text project id also becomes the global project, so it never causes a skip.
    r.projectId = project.is_string() ? fromStd(project.get<std::string>()) : kAgentMemoryGlobalProject;
    r.scope = fromStd(scope.get<std::string>());
    r.agentType = jsonString(row, "agent_type");
    r.fileName = jsonString(row, "file_name");
    r.content = jsonString(row, "content");
    r.mtime = *mtime;
    r.deleted = fileSyncFlag(row, "deleted");
    r.userSeq = fileSyncUserSeq(row);
    return {r, {}};
}

QCoro::Task<Json> SupabaseAgentMemoryRemoteDataSource::fetchSinceSeq(qint64 seq, QString userId, int limit) {
    return fetchFileSyncRowsAfter(_client, kAgentMemoryTable, userId, seq, limit);
}

QCoro::Task<std::vector<RemoteAgentMemoryRow>> SupabaseAgentMemoryRemoteDataSource::pullSinceSeq(qint64 seq, QString userId) {
    // A limit of 0 asks for all rows, so the pull is not cut into pages.
    auto request = fetchSinceSeq(seq, userId, 0);
    const Json rows = co_await std::move(request);
    co_return decodedFileSyncRows<RemoteAgentMemoryRow>(rows, &decodeRow);
}

QCoro::Task<std::optional<qint64>> SupabaseAgentMemoryRemoteDataSource::upsert(RemoteAgentMemoryRow row, QString userId) {
    auto request = _client->from(kAgentMemoryTable).upsert(agentMemoryBody(row, userId)).execute();
    const Json written = co_await std::move(request);
    co_return fileSyncWrittenSeq(written);
}

QCoro::Task<FileSyncWritten> SupabaseAgentMemoryRemoteDataSource::softDelete(RemoteAgentMemoryRow row, QString userId,
                                                                              std::optional<qint64> ifAt) {
    // The row was taken by value, so these changes do not reach the caller's copy.
    row.content.clear();
    // mtime decides conflicts, so the deletion carries its own time and the one passed in is
    // dropped.
    row.mtime = QDateTime::currentDateTimeUtc();
    row.deleted = true;
    // Tests presence, not value: an ifAt of 0 still takes the conditional write.
    if (ifAt) {
        // The five columns named here are the row's whole identity, as it has no id of its own.
        auto writing = writeFileSyncRowAt(_client, kAgentMemoryTable, agentMemoryBody(row, userId),
                                                {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("scope"),
                                                 QStringLiteral("agent_type"), QStringLiteral("file_name")},
                                                *ifAt);
        co_return co_await std::move(writing);
    }
    auto request = _client->from(kAgentMemoryTable).upsert(agentMemoryBody(row, userId)).execute();
    const Json written = co_await std::move(request);
    co_return FileSyncWritten{fileSyncWrittenSeq(written)};
}

}  // namespace tl
