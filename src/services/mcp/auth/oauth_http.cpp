/*
 * Sends one GET or POST and gathers status and body into a plain response, and encodes the form
 * bodies such requests carry. An HTTP error status is returned like any other; exceptions are for
 * time-outs, vanished replies and requests that got no status.
 */
#include "services/mcp/auth/oauth_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "services/mcp/transport/mcp_transport_connection.h"

namespace tl {

QCoro::Task<OAuthHttpResponse> oauthHttpRequest(QNetworkAccessManager &nam, QByteArray method, QUrl url, McpHeaderList headers,
                                                QByteArray body, std::chrono::milliseconds limit) {
    QNetworkRequest request(url);
    mcpApplyHeaders(request, headers);
    // Any method other than empty or "GET" is sent as a POST.
    QNetworkReply *raw = (method.isEmpty() || method == "GET") ? nam.get(request) : nam.post(request, body);
    // The reply can be destroyed during the wait, for instance with its manager, so it is checked
    // again after resuming.
    QPointer<QNetworkReply> reply(raw);
    bool timedOut = false;
    auto reading = mcpReadWholeBody(reply, limit, &timedOut);
    QByteArray bytes = co_await reading;
    if (timedOut) {
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
        throw McpTimeoutError(QStringLiteral("OAuth request to ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                                  QStringLiteral(" timed out after %1 ms").arg(limit.count()),
                              limit.count());
    }
    if (!reply) throw StateError(QStringLiteral("OAuth request to ") + url.toString(QUrl::RemoveQuery) + QStringLiteral(" was aborted"));
    const int status = mcpStatusOf(reply);
    if (status == 0) {
        // Deletion waits for the event loop, so the next line can still read the reply.
        reply->deleteLater();
        mcpThrowConnectionError(reply, QStringLiteral("OAuth request"));
    }
    reply->deleteLater();
    co_return OAuthHttpResponse{status, std::move(bytes)};
}

QByteArray oauthFormComponent(const QString &text) {
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    static const char *hex = "0123456789ABCDEF";
    for (const char c : utf8) {
        // Without the cast, bytes from 0x80 up could be negative and index outside the hex table.
        // "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' ||
            u == '~') {
            out.append(c);
        } else if (u == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[u >> 4]);
            out.append(hex[u & 0xF]);
        }
    }
    return out;
}

// The pairs ("scope", "a b") and ("code", "x/y") give "scope=a+b&code=x%2Fy". An empty value still
// writes its key and "=".
QByteArray oauthFormBody(const QList<QPair<QString, QString>> &pairs) {
    QByteArray out;
    for (const auto &[key, value] : pairs) {
        if (!out.isEmpty()) out.append('&');
        out.append(oauthFormComponent(key));
        out.append('=');
        out.append(oauthFormComponent(value));
    }
    return out;
}

}  // namespace tl
