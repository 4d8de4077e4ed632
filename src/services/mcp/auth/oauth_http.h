#pragma once
// The plain HTTP requests of the MCP sign-in (metadata, registration, token requests): no
// default headers, one time limit per request, the status and the whole body.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "services/mcp/transport/mcp_http_reply.h"

class QNetworkAccessManager;

namespace tl {

struct OAuthHttpResponse {
    int status = 0;
    QByteArray body;
};

inline constexpr std::chrono::milliseconds kOAuthHttpTimeLimit{20000};

/// GET (empty `method` or "GET") or POST `body`. Throws McpTimeoutError past `limit` and a
/// SocketError when no status arrived (refused, reset, host lookup).
QCoro::Task<OAuthHttpResponse> oauthHttpRequest(QNetworkAccessManager &nam, QByteArray method, QUrl url, McpHeaderList headers,
                                                QByteArray body, std::chrono::milliseconds limit = kOAuthHttpTimeLimit);

/// Query-component encoding of pairs in their order: a blank becomes "+", every character
/// outside the unreserved set is percent-encoded as UTF-8.
QByteArray oauthFormBody(const QList<QPair<QString, QString>> &pairs);
QByteArray oauthFormComponent(const QString &text);

}  // namespace tl
