#pragma once
// An MCP server over a WebSocket offering the subprotocol "mcp": one JSON message per frame.
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

#include "services/mcp/mcp_config.h"
#include "services/mcp/transport/mcp_transport_connection.h"

class QWebSocket;

namespace tl {

class McpWebSocketTransport : public QObject, public McpTransportConnection {
    Q_OBJECT
public:
    McpWebSocketTransport(QUrl url, McpStringMap headers);
    ~McpWebSocketTransport() override;

    /// Opens the socket; fails with a time-out error when it is not open within 30 seconds.
    QCoro::Task<void> connect();
    McpIncoming &incoming() override { return _incoming; }
    QCoro::Task<void> send(Json message) override;
    QCoro::Task<void> close() override;

    /// Message objects in one frame's text (a list hands over its object elements).
    static std::vector<Json> messagesFromFrame(const QString &text);
    /// A binary frame's text: UTF-8 with malformed sequences replaced.
    static QString binaryFrameText(const QByteArray &bytes);

    std::chrono::milliseconds connectTimeout{30000};

private:
    QUrl _url;
    McpStringMap _headers;
    McpIncoming _incoming;
    std::unique_ptr<QWebSocket> _socket;
    bool _closed = false;
};

}  // namespace tl
