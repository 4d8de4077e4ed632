/*
 * Carries the user's notes and the published community notes between backend tables and typed
 * values. A user pull goes through fetchSinceSeq, which returns raw JSON, and then decodeRow,
 * which skips a bad row with a reason instead of failing the batch. Writes send the whole row and
 * answer the sequence number found in the backend's reply. The community classes only read: the
 * caller compares readVersion with what it has installed and calls pullAll when that is older.
 */
#include "memdir/sync/memory_remote_data_source.h"

#include <cmath>

#include "services/supabase/backend_client.h"
#include "services/sync/file_sync.h"
#include "types/timestamp.h"

namespace tl {

namespace {

const QString kUserMemoriesTable = QStringLiteral("cc_user_memories");

std::string memoryRemoteIso(const QDateTime &t) { return toStd(Timestamp::fromDateTime(t).toIso8601()); }

// A missing, null or non-text field gives a null QString, so it reads as empty text. The row must
// be a JSON object, since value() throws on any other kind; both callers test that first.
QString memoryRemoteText(const Json &row, const char *key) {
    const Json v = row.value(key, Json());
    return v.is_string() ? fromStd(v.get<std::string>()) : QString();
}

}  // namespace

// Only "mtime" and "slug" are required, because a note can be neither compared nor named without
// them. The other fields fall back to defaults, so a row without "content" decodes as an empty
// note.
FileSyncDecoded<RemoteMemoryRow> SupabaseMemoryRemoteDataSource::decodeRow(const Json &row) {
    using Decoded = FileSyncDecoded<RemoteMemoryRow>;
    if (!row.is_object()) return Decoded::skip(QStringLiteral("not an object"));
    const auto mtime = fileSyncTime(row.value("mtime", Json()));
    if (!mtime) return Decoded::skip(QStringLiteral("no mtime"));
    const Json slug = row.value("slug", Json());
    if (!slug.is_string()) return Decoded::skip(QStringLiteral("no slug"));
    RemoteMemoryRow r;
    r.slug = fromStd(slug.get<std::string>());
    const Json project = row.value("project_id", Json());
    // The same fallback id that the sync registry uses for an empty project id, so such rows land
    // in the sandbox project.
    r.projectId = project.is_string() ? fromStd(project.get<std::string>()) : QStringLiteral("default-sandbox");
    r.content = memoryRemoteText(row, "content");
    r.mtime = *mtime;
    r.deleted = fileSyncFlag(row, "deleted");
    r.userSeq = fileSyncUserSeq(row);
    return {r, {}};
}

QCoro::Task<Json> SupabaseMemoryRemoteDataSource::fetchSinceSeq(qint64 seq, QString userId, int limit) {
    return fetchFileSyncRowsAfter(_client, kUserMemoriesTable, userId, seq, limit);
}

QCoro::Task<std::vector<RemoteMemoryRow>> SupabaseMemoryRemoteDataSource::pullSinceSeq(qint64 seq, QString userId) {
    auto request = fetchSinceSeq(seq, userId, 0);
    const Json rows = co_await std::move(request);
    co_return decodedFileSyncRows<RemoteMemoryRow>(rows, &decodeRow);
}

// The body names neither a sequence number nor an expected version: the write goes through
// whatever version the row is at, and the new number is read from the reply.
QCoro::Task<std::optional<qint64>> SupabaseMemoryRemoteDataSource::upsert(RemoteMemoryRow row, QString userId) {
    const Json body{{"user_id", toStd(userId)},       {"project_id", toStd(row.projectId)},
                    {"slug", toStd(row.slug)},         {"content", toStd(row.content)},
                    {"mtime", memoryRemoteIso(row.mtime)}, {"deleted", row.deleted}};
    auto request = _client->from(kUserMemoriesTable).upsert(body).execute();
    const Json written = co_await std::move(request);
    co_return fileSyncWrittenSeq(written);
}

// The row stays, with its text emptied and `deleted` set, so that later pulls can carry the
// deletion to other machines. Its mtime is the current time of this machine, not the time of the
// note's last edit.
QCoro::Task<FileSyncWritten> SupabaseMemoryRemoteDataSource::softDelete(QString projectId, QString slug, QString userId,
                                                                         std::optional<qint64> ifAt) {
    const Json body{{"user_id", toStd(userId)}, {"project_id", toStd(projectId)},
                    {"slug", toStd(slug)},       {"content", ""},
                    {"mtime", memoryRemoteIso(QDateTime::currentDateTimeUtc())}, {"deleted", true}};
    // The conditional write finds the row by user, project and slug together; a slug alone may
    // occur in several projects.
    if (ifAt) {
        auto writing = writeFileSyncRowAt(_client, kUserMemoriesTable, body,
                                                {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("slug")}, *ifAt);
        co_return co_await std::move(writing);
    }
    auto request = _client->from(kUserMemoriesTable).upsert(body).execute();
    const Json written = co_await std::move(request);
    co_return FileSyncWritten{fileSyncWrittenSeq(written)};
}

// Failures of the request end up as none, the same answer as for a missing row, and pullCommunity
// then leaves the installed notes as they are.
QCoro::Task<std::optional<qint64>> SupabaseCommunityMemoryRemoteDataSource::readVersion() {
    try {
        auto request = _client->from(QStringLiteral("cc_community_memory_version")).select(QStringLiteral("version")).maybeSingle();
        const Json row = co_await std::move(request);
        if (!row.is_object()) co_return std::nullopt;
        const Json v = row.value("version", Json());
        if (v.is_number_integer()) co_return v.get<qint64>();
        // A fractional number is cut toward zero, so 7.9 gives 7. Infinity and NaN are ruled out
        // first, as converting them to an integer is undefined.
        if (v.is_number_float() && std::isfinite(v.get<double>())) co_return qint64(std::trunc(v.get<double>()));
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

// Type, mtime and slug must all be readable, otherwise the entry is dropped without a reason.
// Description and body may be absent and are then empty.
std::optional<MemoryEntry> SupabaseCommunityMemoryRemoteDataSource::parseEntry(const Json &row) {
    if (!row.is_object()) return std::nullopt;
    const Json type = row.value("type", Json());
    if (!type.is_string()) return std::nullopt;
    const std::optional<MemoryType> parsedType = parseMemoryType(fromStd(type.get<std::string>()));
    if (!parsedType) return std::nullopt;
    const auto mtime = fileSyncTime(row.value("mtime", Json()));
    if (!mtime) return std::nullopt;
    const Json slug = row.value("slug", Json());
    if (!slug.is_string()) return std::nullopt;
    MemoryEntry e;
    e.slug = fromStd(slug.get<std::string>());
    e.scope = MemoryScope::community;
    e.type = parsedType;
    e.description = memoryRemoteText(row, "description");
    e.body = memoryRemoteText(row, "body");
    e.mtime = *mtime;
    return e;
}

// Nothing is caught here: a failed request throws to the caller, which must not mistake it for an
// empty list of notes.
QCoro::Task<QList<MemoryEntry>> SupabaseCommunityMemoryRemoteDataSource::pullAll() {
    auto request = _client->from(QStringLiteral("cc_community_memories"))
                       .select(QStringLiteral("*"))
                       .order(QStringLiteral("mtime"), false)
                       .execute();
    const Json rows = co_await std::move(request);
    QList<MemoryEntry> out;
    // The conditional yields a temporary array that the loop keeps alive to its end; an answer
    // that is not an array gives no entries.
    for (const Json &r : rows.is_array() ? rows : Json::array())
        if (auto e = parseEntry(r)) out.append(std::move(*e));
    co_return out;
}

}  // namespace tl
