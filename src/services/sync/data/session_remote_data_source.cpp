/*
 * Turns chat-session rows into backend queries and the answers back into RemoteSessionRow values.
 * Writes build their values with sessionRowJson, which leaves out the version columns, and
 * writeIfAt then reads the version the backend made from the answer. Pulls start from
 * sessionsAfter and hand the query to _pulledRows, which parses on worker threads and drops the
 * rows that _parseRow refuses. user_seq ties both directions together: a pull delivers it, and a
 * later writeIfAt takes it as baseSeq to notice a write that came in between.
 */
#include "services/sync/data/session_remote_data_source.h"

#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "services/supabase/backend_client.h"
#include "services/sync/data/session_body_codec.h"
#include "services/sync/session_store/session_paths.h"
#include "types/timestamp.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {
const QString kChatSessionsTable = QStringLiteral("cc_chat_sessions");

// A missing key, null and a value of another type all give none, so a caller cannot tell them
// apart.
std::optional<QString> rowOptText(const Json &row, const char *key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Fractions are cut off: 12.9 gives 12. A number sent as text gives 0, like a missing one.
qint64 rowIntOr0(const Json &row, const char *key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

void logDroppedRow(const QString &why) { logLine(QStringLiteral("[SessionSync] logDroppedRow a malformed row: ") + why); }
}  // namespace

// The conversion to UTC comes first because Qt writes a local time without any offset, and the
// text would then not say which zone it means.
QString isoUtc(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

std::optional<QDateTime> parseIsoTime(const QString &text) {
    auto parsed = Timestamp::parseIso8601(text);
    if (!parsed) return std::nullopt;
    return parsed->toDateTime();
}

// Called from fetch and, through _pulledRows, from several worker threads at once, so it must not
// come to depend on unguarded shared state.
std::optional<RemoteSessionRow> SupabaseSessionRemoteDataSource::_parseRow(const Json &row) {
    if (!row.is_object()) {
        logDroppedRow(QStringLiteral("not an object"));
        return std::nullopt;
    }
    RemoteSessionRow out;
    // The id is checked before the other columns because the later log lines name the row by it.
    const std::optional<QString> sessionId = rowOptText(row, "session_id");
    // The id becomes a file name: only ids this system makes are taken.
    if (!sessionId || !SessionPaths::isValidSessionId(*sessionId)) {
        logDroppedRow(QStringLiteral("session_id"));
        return std::nullopt;
    }
    out.sessionId = *sessionId;
    const std::optional<QString> mtimeText = rowOptText(row, "mtime");
    const std::optional<QDateTime> mtime = mtimeText ? parseIsoTime(*mtimeText) : std::nullopt;
    if (!mtime) {
        logDroppedRow(QStringLiteral("mtime of ") + out.sessionId);
        return std::nullopt;
    }
    out.mtime = *mtime;
    // No project is fine, and a value that is not text counts as none; a text that is not a valid
    // project id costs the whole row.
    out.projectId = rowOptText(row, "project_id");
    if (out.projectId && !SessionPaths::isValidProjectId(*out.projectId)) {
        logDroppedRow(QStringLiteral("project_id of ") + out.sessionId);
        return std::nullopt;
    }
    out.deviceId = rowOptText(row, "device_id").value_or(QStringLiteral("unknown"));
    out.title = rowOptText(row, "title");
    out.forkedFrom = rowOptText(row, "forked_from");
    out.lineCount = rowIntOr0(row, "line_count");
    out.byteSize = rowIntOr0(row, "byte_size");
    if (auto it = row.find("deleted"); it != row.end() && it->is_boolean()) out.deleted = it->get<bool>();
    // Stays none when the column is absent, so a row without a version is not mistaken for one at
    // version 0.
    if (auto it = row.find("user_seq"); it != row.end() && it->is_number()) out.userSeq = rowIntOr0(row, "user_seq");
    const Json body = row.value("body_gz", Json());
    std::optional<QString> text = tryDecodeSessionBody(body);
    // A row whose body does not decode is still returned, with an empty text; this flag is what
    // tells it from a session that has no text.
    out.bodyDecodable = text.has_value();
    out.body = std::move(text).value_or(QString());
    return out;
}

namespace {
/// The row as a device sends it; without its mtime, which the backend gives every write on arrival.
Json sessionRowJson(const RemoteSessionRow &row, const QString &userId) {
    // An empty title is sent as null. The row's userSeq is not sent either: writeIfAt puts the
    // expected version in its filter instead.
    return Json{
        {"user_id", userId},
        {"session_id", row.sessionId},
        {"device_id", row.deviceId},
        {"title", row.title && !row.title->isEmpty() ? Json(*row.title) : Json()},
        {"body_gz", encodeSessionBody(row.body)},
        {"line_count", row.lineCount},
        {"byte_size", row.byteSize},
        {"forked_from", row.forkedFrom ? Json(*row.forkedFrom) : Json()},
        {"project_id", row.projectId ? Json(*row.projectId) : Json()},
        {"deleted", row.deleted},
    };
}

/// The columns a write asks back: the version it made.
const QString kWrittenColumns = QStringLiteral("user_seq,mtime");

// Needs both columns in the first row: a numeric user_seq and an mtime that parses. An empty
// answer, which is what an update that matched no row gives, yields none.
std::optional<WrittenSessionVersion> writtenVersion(const Json &rows) {
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return std::nullopt;
    const auto seq = rows[0].find("user_seq");
    const auto mtime = rows[0].find("mtime");
    if (seq == rows[0].end() || !seq->is_number() || mtime == rows[0].end() || !mtime->is_string()) return std::nullopt;
    const std::optional<QDateTime> at = parseIsoTime(QString::fromStdString(mtime->get<std::string>()));
    if (!at) return std::nullopt;
    return WrittenSessionVersion{rowIntOr0(rows[0], "user_seq"), *at};
}
}  // namespace

// Writes without looking at the version, so it replaces whatever another device stored meanwhile;
// writeIfAt is the conditional form. The column pair names the key on which an existing row is
// recognised.
QCoro::Task<void> SupabaseSessionRemoteDataSource::upsert(RemoteSessionRow row, QString userId) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    query.upsert(sessionRowJson(row, userId), QStringLiteral("user_id,session_id"));
    auto executeTask = query.execute();
    co_await std::move(executeTask);
}

QCoro::Task<std::optional<WrittenSessionVersion>> SupabaseSessionRemoteDataSource::writeIfAt(RemoteSessionRow row, QString userId,
                                                                                            std::optional<qint64> baseSeq) {
    Json body = sessionRowJson(row, userId);
    QueryBuilder query = _client.from(kChatSessionsTable);
    if (baseSeq) {
        // The version filter and the write are one statement: of two devices that read the same
        // version, one changes the row and the other's filter matches nothing.
        body.erase("user_id");
        body.erase("session_id");
        // The two id columns select the row, so they are filters and not values. With baseSeq 41
        // and the row already at 42, nothing matches, the answer is empty and the caller gets
        // none.
        query.update(body)
            .eq(QStringLiteral("user_id"), userId)
            .eq(QStringLiteral("session_id"), row.sessionId)
            .eq(QStringLiteral("user_seq"), *baseSeq)
            .select(kWrittenColumns);
        auto patching = query.execute();
        co_return writtenVersion(co_await std::move(patching));
    }
    // A first upload: a plain insert, which a row already there refuses.
    query.insert(body).select(kWrittenColumns);
    // Both the insert and the wait for it must be inside the try, as the refusal arrives when the
    // task is awaited.
    try {
        auto inserting = query.execute();
        const Json rows = co_await std::move(inserting);
        if (const std::optional<WrittenSessionVersion> written = writtenVersion(rows)) co_return written;
    } catch (const BackendException &e) {
        // A unique-key violation in PostgreSQL's code, or the HTTP conflict status, means the row
        // exists already. That is the same outcome as a lost update, hence none; other backend
        // errors go on to the caller.
        if (e.error().code == QLatin1String("23505") || e.error().status == 409) co_return std::nullopt;
        throw;
    }
    // Reached when the insert raised no error but its answer holds no usable version. None would
    // wrongly tell the caller that another write came first.
    throw StateError(QStringLiteral("The backend did not return the written session row"));
}

// Parses and unpacks its single row right here, not on the workers as the pulls do.
QCoro::Task<std::optional<RemoteSessionRow>> SupabaseSessionRemoteDataSource::fetch(QString sessionId, QString userId) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    query.select().eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("session_id"), sessionId).limit(1);
    auto reading = query.execute();
    const Json rows = co_await std::move(reading);
    if (!rows.is_array() || rows.empty()) co_return std::nullopt;
    co_return _parseRow(rows[0]);
}

// Asks for the answer as raw text so that the JSON parsing can be moved off the calling thread
// too. The query is taken by value and so lives in the coroutine until the request is done.
QCoro::Task<PulledSessionRows> SupabaseSessionRemoteDataSource::_pulledRows(QueryBuilder query) {
    auto reading = query.executeText();
    QByteArray text = co_await std::move(reading);
    // A first sync's answer holds every conversation's body: it is parsed, and each body
    // unpacked, on the workers. Parsed on the event loop, the answer was also copied there
    // twice on its way out, and the list's first page waited behind it.
    using Parsed = std::optional<PulledSessionRows>;
    auto parsing = QtConcurrent::run([text = std::move(text)]() -> Parsed {
        PulledSessionRows out;
        if (text.trimmed().isEmpty()) return out;
        std::optional<Json> rows = parseJson(text);
        // None stands for text that is not JSON and becomes an exception after the wait below; a
        // blank answer or one that is not an array counts as no rows.
        if (!rows) return std::nullopt;
        if (!rows->is_array()) return out;
        // The rows keep their order.
        const Json::array_t &answered = rows->get_ref<const Json::array_t &>();
        // Blocks the worker running this job, not the event loop, until all rows are parsed.
        const QList<std::optional<RemoteSessionRow>> parsed =
            QtConcurrent::blockingMapped<QList<std::optional<RemoteSessionRow>>>(answered, &SupabaseSessionRemoteDataSource::_parseRow);
        out.answered = answered.size();
        bool anySeq = false;
        // Reads the raw rows, not the parsed ones: if versions 5, 6 and 7 arrive and 7 is
        // malformed, two rows are kept but answered is 3 and highestSeq is 7.
        for (const Json &row : answered) {
            const auto seq = row.is_object() ? row.find("user_seq") : row.end();
            if (seq == row.end() || !seq->is_number()) continue;
            const qint64 value = seq->get<qint64>();
            // The first number is taken as it is; compared with the initial 0, the lowest would
            // stay 0 for positive versions.
            out.lowestSeq = anySeq ? std::min(out.lowestSeq, value) : value;
            out.highestSeq = anySeq ? std::max(out.highestSeq, value) : value;
            anySeq = true;
        }
        out.rows.reserve(size_t(parsed.size()));
        for (const std::optional<RemoteSessionRow> &row : parsed)
            if (row) out.rows.push_back(*row);
        return out;
    });
    Parsed out = co_await parsing;
    if (!out) throw BackendClient::invalidJsonAnswer();
    co_return std::move(*out);
}

namespace {

/// The user's sessions written after `seq`.
QueryBuilder &sessionsAfter(QueryBuilder &query, qint64 seq, const QString &userId) {
    // Strictly greater, so a caller passing the last version it handled does not get that row
    // again.
    return query.select().eq(QStringLiteral("user_id"), userId).gt(QStringLiteral("user_seq"), seq);
}

}  // namespace

QCoro::Task<std::vector<RemoteSessionRow>> SupabaseSessionRemoteDataSource::pullSinceSeq(qint64 seq, QString userId) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    sessionsAfter(query, seq, userId).order(QStringLiteral("user_seq"), true);
    auto pulling = _pulledRows(std::move(query));
    // The counts and bounds of the answer are dropped here; a caller that has to page needs
    // pullBetween or pullNewest.
    co_return (co_await std::move(pulling)).rows;
}

// Ascending order makes the limit keep the lowest versions. With 12, 15, 20 and 31 stored, after
// 10, before 50 and limit 3 bring 12, 15 and 20; the next call continues after highestSeq, 20.
QCoro::Task<PulledSessionRows> SupabaseSessionRemoteDataSource::pullBetween(qint64 after, qint64 before, QString userId, int limit) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    sessionsAfter(query, after, userId).lt(QStringLiteral("user_seq"), before).order(QStringLiteral("user_seq"), true).limit(limit);
    return _pulledRows(std::move(query));
}

// Descending order makes the limit keep the newest. With 12, 15, 20 and 31 stored, seq 10 and
// limit 2 bring 31 and 20; lowestSeq is then 20, and pullBetween(10, 20) covers the rest.
QCoro::Task<PulledSessionRows> SupabaseSessionRemoteDataSource::pullNewest(qint64 seq, QString userId, int limit) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    sessionsAfter(query, seq, userId).order(QStringLiteral("user_seq"), false).limit(limit);
    return _pulledRows(std::move(query));
}

QCoro::Task<qint64> SupabaseSessionRemoteDataSource::seqAtOrBefore(QDateTime time, QString userId) {
    QueryBuilder query = _client.from(kChatSessionsTable);
    // Selects the number alone, so no transcript is transferred for this question.
    query.select(QStringLiteral("user_seq"))
        .eq(QStringLiteral("user_id"), userId)
        .lte(QStringLiteral("mtime"), isoUtc(time))
        .order(QStringLiteral("user_seq"), false)
        .limit(1);
    auto executeTask3 = query.execute();
    const Json rows = co_await std::move(executeTask3);
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) co_return 0;
    co_return rowIntOr0(rows[0], "user_seq");
}

}  // namespace tl
