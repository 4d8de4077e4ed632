#pragma once
// The backend client's transport. Token refreshes get a hard time limit over the whole
// exchange (headers and body), so that a hanging refresh cannot stall start-up or a resume.
#include <QByteArray>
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
};

struct BackendHttpResult {
    int status = 0;  // 0: no HTTP answer (transport failure or abort)
    HttpHeaders headers;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool timedOut = false;
    QByteArray header(const QByteArray &name) const;
};

class RefreshTimeoutHttpClient {
public:
    explicit RefreshTimeoutHttpClient(QNetworkAccessManager *nam,
                                      std::chrono::milliseconds refreshTimeout = std::chrono::seconds(5));
    static bool isRefreshRequest(const QByteArray &method, const QUrl &url);
    QCoro::Task<BackendHttpResult> send(HttpRequestSpec request);
    std::chrono::milliseconds refreshTimeout() const { return _refreshTimeout; }
    /// Timers armed for refreshes and not yet stopped (tests check none is left behind).
    int activeTimers() const { return _activeTimers; }

private:
    QNetworkAccessManager *_nam;
    std::chrono::milliseconds _refreshTimeout;
    int _activeTimers = 0;
};

}  // namespace tl
