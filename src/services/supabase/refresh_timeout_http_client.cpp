#include "services/supabase/refresh_timeout_http_client.h"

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
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

RefreshTimeoutHttpClient::RefreshTimeoutHttpClient(QNetworkAccessManager *nam, std::chrono::milliseconds refreshTimeout)
    : _nam(nam), _refreshTimeout(refreshTimeout) {}

bool RefreshTimeoutHttpClient::isRefreshRequest(const QByteArray &method, const QUrl &url) {
    return method == "POST" && url.path().endsWith(QStringLiteral("/auth/v1/token")) &&
           QUrlQuery(url).queryItemValue(QStringLiteral("grant_type")) == QStringLiteral("refresh_token");
}

QCoro::Task<BackendHttpResult> RefreshTimeoutHttpClient::send(HttpRequestSpec spec) {
    QNetworkRequest request(spec.url);
    for (const auto &[k, v] : spec.headers) request.setRawHeader(k, v);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    std::optional<std::chrono::milliseconds> limit = spec.timeout;
    if (spec.bodyInMemory && isRefreshRequest(spec.method, spec.url)) {
        request.setMaximumRedirectsAllowed(5);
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
        QObject::connect(timer.get(), &QTimer::timeout, reply, [reply, &timedOut] {
            timedOut = true;
            if (reply) reply->abort();
        });
        timer->start(*limit);
        ++_activeTimers;
    }
    co_await reply.data();
    if (timer) {
        timer->stop();
        --_activeTimers;
    }

    BackendHttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs()) result.headers.append(pair);
    result.body = reply->readAll();
    result.error = reply->error();
    result.errorString = reply->errorString();
    result.timedOut = timedOut;
    if (timedOut) result.status = 0;
    if (result.status > 0) reportNetworkSuccess();
    else if (timedOut || isUnreachableNetworkError(result.error)) reportNetworkFailure();
    reply->deleteLater();
    co_return result;
}

}  // namespace tl
