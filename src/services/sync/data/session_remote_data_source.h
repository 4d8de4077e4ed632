#pragma once
// The backend side of chat-session sync: one `cc_chat_sessions` row per session holding the
// whole transcript (gzip, sent as the text form of a binary column) and its summary.
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class QueryBuilder;

struct RemoteSessionRow {
    QString sessionId;
    QString deviceId;
    std::optional<QString> title;
    QString body;  // the transcript text
    qint64 lineCount = 0;
    qint64 byteSize = 0;
    std::optional<QString> forkedFrom;
    QDateTime mtime;
    bool deleted = false;
    std::optional<QString> projectId;
    std::optional<qint64> userSeq;  // filled by the pull
    /// False when the stored body could not be decoded (body is then "").
    bool bodyDecodable = true;
};

/// The rows one request of a pull brought.
struct PulledSessionRows {
    std::vector<RemoteSessionRow> rows;  // in the answer's order; malformed rows left out
    /// How many rows the backend answered, malformed ones among them, and the lowest and highest
    /// `user_seq` of those: whether there may be more, and where the rows beside the page begin,
    /// are the answer's, not what was kept of it.
    size_t answered = 0;
    qint64 lowestSeq = 0;
    qint64 highestSeq = 0;
};

/// The version an upload wrote: its number and when it reached the backend (the backend's
/// clock, which dates every write; a device's may be hours off).
struct WrittenSessionVersion {
    qint64 seq = 0;
    QDateTime mtime;
    bool operator==(const WrittenSessionVersion &) const = default;
};

class SessionRemoteDataSource {
public:
    virtual ~SessionRemoteDataSource() = default;
    /// Inserts or replaces the user's row of the session. Fails with the backend's error.
    virtual QCoro::Task<void> upsert(RemoteSessionRow row, QString userId) = 0;
    /// Writes the row only while the backend's copy is still the version this device last
    /// read: the one with `user_seq` equal to `baseSeq`, or, without one, no row at all. The
    /// row's new version when it was written; none when another write came first (the caller
    /// reads the backend's copy, merges and tries again). Fails with the backend's error.
    virtual QCoro::Task<std::optional<WrittenSessionVersion>> writeIfAt(RemoteSessionRow row, QString userId,
                                                                       std::optional<qint64> baseSeq) = 0;
    /// The user's row of the session as the backend holds it now; none when there is none (or
    /// it is malformed).
    virtual QCoro::Task<std::optional<RemoteSessionRow>> fetch(QString sessionId, QString userId) = 0;
    /// The user's rows with `user_seq` above `seq`, ascending; malformed rows are left out.
    virtual QCoro::Task<std::vector<RemoteSessionRow>> pullSinceSeq(qint64 seq, QString userId) = 0;
    /// The first `limit` rows, ascending, with `user_seq` between `after` and `before` (both left
    /// out); the backend may answer fewer (it bounds an answer's rows and bytes).
    virtual QCoro::Task<PulledSessionRows> pullBetween(qint64 after, qint64 before, QString userId, int limit) = 0;
    /// The `limit` rows with the highest `user_seq` above `seq`, the highest first; malformed
    /// rows are left out.
    virtual QCoro::Task<PulledSessionRows> pullNewest(qint64 seq, QString userId, int limit) = 0;
    /// The highest `user_seq` of a row changed at or before `time`; 0 when none.
    virtual QCoro::Task<qint64> seqAtOrBefore(QDateTime time, QString userId) = 0;
};

class SupabaseSessionRemoteDataSource : public SessionRemoteDataSource {
public:
    explicit SupabaseSessionRemoteDataSource(BackendClient &client) : _client(client) {}

    QCoro::Task<void> upsert(RemoteSessionRow row, QString userId) override;
    QCoro::Task<std::optional<WrittenSessionVersion>> writeIfAt(RemoteSessionRow row, QString userId,
                                                               std::optional<qint64> baseSeq) override;
    QCoro::Task<std::optional<RemoteSessionRow>> fetch(QString sessionId, QString userId) override;
    QCoro::Task<std::vector<RemoteSessionRow>> pullSinceSeq(qint64 seq, QString userId) override;
    QCoro::Task<PulledSessionRows> pullBetween(qint64 after, qint64 before, QString userId, int limit) override;
    QCoro::Task<PulledSessionRows> pullNewest(qint64 seq, QString userId, int limit) override;
    QCoro::Task<qint64> seqAtOrBefore(QDateTime time, QString userId) override;

private:
    /// One backend row; none (with a log line) when it is malformed: `session_id` that is not
    /// a session id this system makes, a `project_id` that is not a plain project id, or an
    /// `mtime` that is missing or does not parse.
    static std::optional<RemoteSessionRow> _parseRow(const Json &row);
    /// The rows the query selects, parsed; malformed rows are left out of `rows`.
    static QCoro::Task<PulledSessionRows> _pulledRows(QueryBuilder query);

    BackendClient &_client;
};

/// UTC ISO-8601 with milliseconds ("2026-01-02T03:04:05.678Z").
QString isoUtc(const QDateTime &time);
/// A date-time text; none when it does not parse.
std::optional<QDateTime> parseIsoTime(const QString &text);

}  // namespace tl
