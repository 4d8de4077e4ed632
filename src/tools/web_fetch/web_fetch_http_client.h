#pragma once
// The HTTP client of the WebFetch tool: one GET bounded by a time-out for the whole response
// and a body cap enforced while the body streams in, so that an endless or huge response never
// sits in memory. Redirects to the same host (keeping https) are followed; any other redirect
// is handed back as it came, so that the tool can report it.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tl {

struct WebFetchResponse {
    int status = 0;
    QString reasonPhrase;
    QHash<QString, QString> headers;  // names in lower case
    QByteArray body;
};

/// The whole response did not arrive in time.
class WebFetchTimeoutError : public std::runtime_error {
public:
    WebFetchTimeoutError() : std::runtime_error("timeout") {}
};

/// The body grew past the cap; `length` is the announced length, else what had arrived.
class WebFetchTooLargeError : public std::runtime_error {
public:
    explicit WebFetchTooLargeError(qint64 length) : std::runtime_error("too large"), length(length) {}
    qint64 length;
};

/// Any other failure (connection, TLS, protocol); `text` says what.
class WebFetchNetworkError : public std::runtime_error {
public:
    explicit WebFetchNetworkError(const QString &text) : std::runtime_error(text.toStdString()), text(text) {}
    QString text;
};

class WebFetchHttpClient {
public:
    WebFetchHttpClient();
    virtual ~WebFetchHttpClient();

    /// Certificates and TLS settings for every request (tests trust their own loopback server).
    void setSslConfiguration(const QSslConfiguration &configuration) { _ssl = configuration; }

    virtual QCoro::Task<WebFetchResponse> get(QUrl url, QList<std::pair<QByteArray, QByteArray>> headers, int timeoutMs,
                                              qint64 maxBodyBytes);

private:
    QCoro::Task<WebFetchResponse> getOnce(QUrl url, QList<std::pair<QByteArray, QByteArray>> headers, int timeoutMs,
                                          qint64 maxBodyBytes);
    QNetworkAccessManager &manager();

    std::unique_ptr<QNetworkAccessManager> _manager;
    std::optional<QSslConfiguration> _ssl;
};

}  // namespace tl
