#pragma once
// The backend client's transport. Token refreshes get a hard time limit over the whole
// exchange (headers and body), so that a hanging refresh cannot stall start-up or a resume.
// Every answer's body is held to a bound: a broken or hostile backend that sends without end (or
// announces a length past it) is cut off instead of filling the memory.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tl {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequestSpec {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    /// False for streamed and multipart bodies; those are never treated as refreshes.
    bool bodyInMemory = true;
    /// Limit over the whole exchange; none means no limit of our own.
    std::optional<std::chrono::milliseconds> timeout;
    /// The user whose session the request is sent under (empty: none); `abortRequestsOf` ends
    /// it when that session ends.
    QString owner;
};

struct BackendHttpResult {
    int status = 0;  // 0: no HTTP answer (transport failure or abort)
    HttpHeaders headers;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool timedOut = false;
    /// The body passed the client's bound and was cut off (nothing of it is kept).
    bool tooLarge = false;
    QByteArray header(const QByteArray &name) const;
};

class RefreshTimeoutHttpClient {
public:
    /// The largest answer the app takes from its backend. The largest legitimate ones are the
    /// sync pulls that are not paged (the rest of a first sync's conversations, every row of a
    /// file table after a cursor): their transcripts come gzip-compressed, and the file tables
    /// hold at most 100 MiB of text per user. A stored object is at most 50 MiB.
    static constexpr qint64 kDefaultMaxAnswerBytes = qint64(1) << 30;

    explicit RefreshTimeoutHttpClient(QNetworkAccessManager *nam,
                                      std::chrono::milliseconds refreshTimeout = std::chrono::seconds(5),
                                      qint64 maxAnswerBytes = kDefaultMaxAnswerBytes);
    static bool isRefreshRequest(const QByteArray &method, const QUrl &url);
    QCoro::Task<BackendHttpResult> send(HttpRequestSpec request);
    std::chrono::milliseconds refreshTimeout() const { return _refreshTimeout; }
    qint64 maxAnswerBytes() const { return _maxAnswerBytes; }
    /// What an answer cut off at the bound reports (its status is 0, as for no answer).
    static QString tooLargeText(qint64 maxBytes);
    /// Ends every request under way sent under `owner`'s session: each answers as aborted
    /// (status 0, QNetworkReply::OperationCanceledError).
    void abortRequestsOf(const QString &owner);
    /// Timers armed for refreshes and not yet stopped (tests check none is left behind).
    int activeTimers() const { return _activeTimers; }

private:
    QNetworkAccessManager *_nam;
    std::chrono::milliseconds _refreshTimeout;
    qint64 _maxAnswerBytes;
    int _activeTimers = 0;
    QHash<QNetworkReply *, QString> _owners;  // requests under way sent under a session
};

}  // namespace tl
