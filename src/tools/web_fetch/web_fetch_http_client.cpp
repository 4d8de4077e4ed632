/*
 * Performs a GET as a chain of single requests that share one time budget. get loops over getOnce,
 * which never follows a redirect itself, and decides after each response whether to go on or hand
 * it back. getOnce collects the body as it arrives; its two callbacks record why they abort the
 * reply, and the code after the wait turns that record into the matching exception.
 */
#include "tools/web_fetch/web_fetch_http_client.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace tl {
namespace {

// Ten redirects are followed, so at most eleven requests are sent; the eleventh response is
// returned even if it redirects again.
constexpr int kMaxSameHostRedirects = 10;

}  // namespace

WebFetchHttpClient::WebFetchHttpClient() = default;
// Defined here because the unique_ptr can only delete a QNetworkAccessManager where that type is
// complete; the header merely declares it.
WebFetchHttpClient::~WebFetchHttpClient() = default;

// Created on first use, so it belongs to the thread of the first request, not to the one that
// built the client.
QNetworkAccessManager &WebFetchHttpClient::manager() {
    if (!_manager) _manager = std::make_unique<QNetworkAccessManager>();
    return *_manager;
}

QCoro::Task<WebFetchResponse> WebFetchHttpClient::get(QUrl url, QList<std::pair<QByteArray, QByteArray>> headers, int timeoutMs,
                                                      qint64 maxBodyBytes) {
    QElapsedTimer elapsed;
    elapsed.start();
    for (int hop = 0;; ++hop) {
        // Each hop gets what the earlier ones left: with 10000 ms in all and 3000 ms spent, the
        // next request has 7000.
        const int left = timeoutMs - int(elapsed.elapsed());
        if (left <= 0) throw WebFetchTimeoutError();
        auto once = getOnce(url, headers, left, maxBodyBytes);
        WebFetchResponse response = co_await once;
        const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                              response.status == 307 || response.status == 308;
        const QString location = response.headers.value(QStringLiteral("location"));
        if (!redirect || location.isEmpty() || hop >= kMaxSameHostRedirects) co_return response;
        const QUrl target = url.resolved(QUrl(location));
        // Only a hop that stays on the host and on https is followed; the tool reports the rest.
        if (!target.isValid() || target.host() != url.host() || target.scheme() != url.scheme()) co_return response;
        url = target;
    }
}

QCoro::Task<WebFetchResponse> WebFetchHttpClient::getOnce(QUrl url, QList<std::pair<QByteArray, QByteArray>> headers, int timeoutMs,
                                                          qint64 maxBodyBytes) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers) request.setRawHeader(name, value);
    if (_ssl) request.setSslConfiguration(*_ssl);

    QPointer<QNetworkReply> reply = manager().get(request);
    // The reply is released on every way out, exceptions included, but through deleteLater, since
    // this code may be running inside one of the reply's own signals.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    QByteArray body;
    bool timedOut = false;
    std::optional<qint64> tooLarge;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, r = reply.data()] {
        if (tooLarge) return;
        body += r->readAll();
        if (body.size() > maxBodyBytes) {
            bool known = false;
            const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
            // With a cap of 1000 and 1200 bytes received, an announced length of 5000 is reported
            // as 5000; without one the error says 1200. The captured variables are written before
            // abort(), which may resume the coroutine and end their life.
            tooLarge = known && announced > body.size() ? announced : qint64(body.size());
            body.clear();
            r->abort();
        }
    });
    // Owned by the reply: an abort may finish the reply, and so resume this coroutine, from
    // inside the timer's own signal.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [&, r = reply.data()] {
        timedOut = true;
        r->abort();
    });
    timer->start(timeoutMs);
    // A reply that has already finished will not emit the signal again, so waiting for it would
    // never end.
    if (!reply->isFinished()) co_await qCoro(reply.data(), &QNetworkReply::finished);
    timer->stop();
    // The callbacks refer to locals of this coroutine, which die before the reply does; the
    // stopped timer and this disconnect keep them from running later.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);

    if (tooLarge) throw WebFetchTooLargeError(*tooLarge);
    if (timedOut) throw WebFetchTimeoutError();
    // Picks up bytes that no readyRead delivered, which is why the cap is tested once more below.
    if (!tooLarge) body += reply->readAll();
    if (body.size() > maxBodyBytes) throw WebFetchTooLargeError(body.size());

    WebFetchResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An HTTP error status is a page like any other; only a failure without a status is an error.
    if (response.status == 0) throw WebFetchNetworkError(reply->errorString());
    response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        response.headers.insert(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    response.body = std::move(body);
    co_return response;
}

}  // namespace tl
