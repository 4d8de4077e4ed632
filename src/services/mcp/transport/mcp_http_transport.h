#pragma once
// The two HTTP-based MCP transports. Streamable HTTP: one POST per message, answered by a JSON
// body or an event stream, with the server's session id echoed on every later request and an
// optional GET stream for messages the server sends on its own. SSE: one long GET whose first
// "endpoint" event names where every message is POSTed; answers come on the event stream.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>

#include "services/mcp/mcp_config.h"
#include "services/mcp/transport/mcp_http_reply.h"
#include "services/mcp/transport/mcp_transport_connection.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace tl {

class OneShotEvent;

class McpHttpException : public std::runtime_error {
public:
    McpHttpException(int statusCode, QString message);
    int statusCode() const { return _statusCode; }
    const QString &message() const { return _message; }

private:
    int _statusCode;
    QString _message;
};

class McpSseAuthException : public std::runtime_error {
public:
    McpSseAuthException() : std::runtime_error("SSE server returned 401 (authentication required)") {}
};

/// A request's response that ended before it carried the request's answer. The session is
/// still usable: the next request opens a response of its own.
class McpStreamClosedError : public TlError {
public:
    using TlError::TlError;
};

/// An endpoint payload that is not a URI reference.
class McpFormatError : public TlError {
public:
    using TlError::TlError;
};

/// Owns the network access of one transport and the replies in flight, so that closing
/// aborts them all.
class McpHttpSession : public QObject {
    Q_OBJECT
public:
    McpHttpSession();
    ~McpHttpSession() override;
    QNetworkReply *post(const QUrl &url, const McpHeaderList &headers, const QByteArray &body);
    QNetworkReply *get(const QUrl &url, const McpHeaderList &headers);
    void abortAll();

private:
    QNetworkReply *track(QNetworkReply *reply);
    QNetworkAccessManager *_nam;
    QSet<QNetworkReply *> _replies;
};

class McpHttpTransport : public QObject, public McpTransportConnection {
    Q_OBJECT
public:
    McpHttpTransport(QUrl url, McpStringMap headers);
    ~McpHttpTransport() override;

    McpIncoming &incoming() override { return _incoming; }
    QCoro::Task<void> send(Json message) override;
    QCoro::Task<void> close() override;
    /// Opens the GET stream of server-initiated messages; returns quietly when the server
    /// offers none (404, 405).
    QCoro::Task<void> openServerStream();

    QString protocolVersionHeader = QStringLiteral("2025-06-18");
    const std::optional<QString> &sessionId() const { return _sessionId; }
    std::chrono::milliseconds responseStartTimeout{30000};

private:
    McpHeaderList _buildHeaders() const;

    void _takeSessionId(QNetworkReply *reply);
    void _dispatchPayload(const QString &data);

    QUrl _url;
    McpStringMap _headers;
    std::unique_ptr<McpHttpSession> _http;
    McpIncoming _incoming;
    std::optional<QString> _sessionId;
    bool _closed = false;
    QPointer<QNetworkReply> _serverStream;
};

class McpSseTransport : public QObject, public McpTransportConnection {
    Q_OBJECT
public:
    McpSseTransport(McpStringMap headers, QUrl url);
    ~McpSseTransport() override;

    QCoro::Task<void> connect();
    McpIncoming &incoming() override { return _incoming; }
    QCoro::Task<void> send(Json message) override;
    QCoro::Task<void> close() override;

    const std::optional<QUrl> &endpoint() const { return _endpoint; }
    std::chrono::milliseconds responseStartTimeout{30000};
    std::chrono::milliseconds endpointTimeout{30000};

private:
    /// One event of the stream.
    void _onSseEvent(const McpSseParser::Event &event);

    void _resolveEndpoint(const QString &text);
    QCoro::Task<void> _listen(QPointer<QNetworkReply> reply);

    QUrl _url;
    McpStringMap _headers;
    std::unique_ptr<McpHttpSession> _http;
    McpIncoming _incoming;
    std::optional<QUrl> _endpoint;
    std::shared_ptr<OneShotEvent> _endpointKnown;
    std::optional<QString> _endpointError;
    QPointer<QNetworkReply> _stream;
    bool _closed = false;
};

}  // namespace tl
