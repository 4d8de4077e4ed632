/*
 * Sends one HTTP request for the backend client and turns the reply into a plain result struct.
 * `send` builds the request, arms an optional timer, lets a bounded reader collect the body, then
 * sorts the outcome into timed out, too large or answered and tells the network reports about it.
 * While `send` is suspended, `_owners` links the reply to the session it was sent under, which is
 * how `abortRequestsOf` can end it from outside.
 */
#include "services/supabase/refresh_timeout_http_client.h"

#include "utils/bounded_reply_body.h"
#include "utils/log.h"
#include "utils/network_reports.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>

namespace tl {

QByteArray BackendHttpResult::header(const QByteArray &name) const {
    // The first match wins when a header occurs twice; an absent header and an empty one both give
    // an empty array.
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

RefreshTimeoutHttpClient::RefreshTimeoutHttpClient(QNetworkAccessManager *nam, std::chrono::milliseconds refreshTimeout,
                                                   qint64 maxAnswerBytes)
    : _nam(nam), _refreshTimeout(refreshTimeout), _maxAnswerBytes(maxAnswerBytes) {}

QString RefreshTimeoutHttpClient::tooLargeText(qint64 maxBytes) {
    // Integer division to whole MiB: the default bound of 1 << 30 bytes reads as 1024.
    return QStringLiteral("服务器的回复过大：超过 %1 MiB，已停止接收。").arg(maxBytes / (1024 * 1024));
}

bool RefreshTimeoutHttpClient::isRefreshRequest(const QByteArray &method, const QUrl &url) {
    // Matching the end of the path lets the backend sit under a path prefix. The same path with
    // another grant_type is no refresh and keeps the caller's own limit.
    return method == "POST" && url.path().endsWith(QStringLiteral("/auth/v1/token")) &&
           QUrlQuery(url).queryItemValue(QStringLiteral("grant_type")) == QStringLiteral("refresh_token");
}

void RefreshTimeoutHttpClient::abortRequestsOf(const QString &owner) {
    // Collected first: an aborted reply finishes at once, and its request leaves the table.
    QList<QPointer<QNetworkReply>> ending;
    for (auto it = _owners.cbegin(); it != _owners.cend(); ++it)
        if (it.value() == owner) ending.append(it.key());
    for (const QPointer<QNetworkReply> &reply : std::as_const(ending))
        if (reply) reply->abort();
}

QCoro::Task<BackendHttpResult> RefreshTimeoutHttpClient::send(HttpRequestSpec spec) {
    QNetworkRequest request(spec.url);
    for (const auto &[k, v] : spec.headers) request.setRawHeader(k, v);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    std::optional<std::chrono::milliseconds> limit = spec.timeout;
    if (spec.bodyInMemory && isRefreshRequest(spec.method, spec.url)) {
        request.setMaximumRedirectsAllowed(5);
        // The shorter limit wins: with a refresh limit of 5 s, a caller's 10 s becomes 5 s and a
        // caller's 2 s stays.
        limit = limit ? std::min(*limit, _refreshTimeout) : _refreshTimeout;
    }

    QPointer<QNetworkReply> reply = spec.body.isEmpty() && (spec.method == "GET" || spec.method == "HEAD")
                                        ? _nam->sendCustomRequest(request, spec.method)
                                        : _nam->sendCustomRequest(request, spec.method, spec.body);
    bool timedOut = false;
    std::unique_ptr<QTimer> timer;
    if (limit) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        // The flag is set before the abort, because aborting finishes the reply and the code
        // waiting below reads the flag to tell a timeout from other endings.
        QObject::connect(timer.get(), &QTimer::timeout, reply, [reply, &timedOut] {
            timedOut = true;
            if (reply) reply->abort();
        });
        timer->start(*limit);
        ++_activeTimers;
    }
    // Entered before the first suspension, so that `abortRequestsOf` can find the request for as
    // long as it waits.
    if (!spec.owner.isEmpty()) _owners.insert(reply.data(), spec.owner);
    // Taken as it arrives, never past the bound.
    BoundedReplyBody body(reply.data(), _maxAnswerBytes);
    const bool whole = co_await body.takeUntilFinished();
    _owners.remove(reply.data());
    if (timer) {
        timer->stop();
        --_activeTimers;
    }

    BackendHttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs()) result.headers.append(pair);
    result.body = std::move(body.bytes());
    result.error = reply->error();
    result.errorString = reply->errorString();
    result.timedOut = timedOut;
    // The status line may have arrived before the body stalled: a 200 whose body hangs is still
    // reported as 0.
    if (timedOut) result.status = 0;
    if (!whole && !timedOut) {
        // The server answered, but not with anything the app can take: not a network failure.
        result.tooLarge = true;
        result.status = 0;
        result.errorString = tooLargeText(_maxAnswerBytes);
        logLine(QStringLiteral("[backend] an answer to ") + QString::fromLatin1(spec.method) + QLatin1Char(' ') + spec.url.path() +
                QStringLiteral(" passed %1 bytes and was cut off").arg(_maxAnswerBytes));
    } else if (result.status > 0) {
        // Any HTTP status counts as a working network, even a 500.
        reportNetworkSuccess();
    } else if (timedOut || isUnreachableNetworkError(result.error)) {
        reportNetworkFailure();
    }
    reply->deleteLater();
    co_return result;
}

}  // namespace tl
