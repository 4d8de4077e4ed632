/*
 * Opens a WebSocket, puts the objects found in its frames on the incoming stream and sends each
 * message as one text frame. While connecting, a one-shot event is completed by success, an error,
 * a disconnect or a timer; afterwards those handlers are replaced by the ones that feed the
 * stream. The stream ends when the server disconnects or when close is called, and a closed
 * transport refuses to connect again.
 */
#include "services/mcp/transport/mcp_web_socket_transport.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <qcoro/qcorosignal.h>

#include "utils/shell/one_shot_event.h"

namespace tl {

McpWebSocketTransport::McpWebSocketTransport(QUrl url, McpStringMap headers) : _url(std::move(url)), _headers(std::move(headers)) {}

McpWebSocketTransport::~McpWebSocketTransport() {
    // Handlers go first, so that signals caused by abort do not reach an object that is being
    // destroyed.
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

std::vector<Json> McpWebSocketTransport::messagesFromFrame(const QString &text) {
    std::vector<Json> out;
    if (text.isEmpty()) return out;
    // Text that does not parse gives no messages rather than an error. '[{"id":1},5,{"id":2}]'
    // gives two messages; the 5 is skipped.
    auto decoded = parseJson(text);
    if (!decoded) return out;
    if (decoded->is_object()) out.push_back(std::move(*decoded));
    else if (decoded->is_array())
        for (auto &e : *decoded)
            if (e.is_object()) out.push_back(std::move(e));
    return out;
}

QString McpWebSocketTransport::binaryFrameText(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

QCoro::Task<void> McpWebSocketTransport::connect() {
    if (_closed) throw StateError(QStringLiteral("McpWebSocketTransport is closed"));
    _socket = std::make_unique<QWebSocket>();
    QNetworkRequest request(_url);
    for (const auto &[name, value] : _headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("mcp")});

    auto opened = std::make_shared<OneShotEvent>();
    auto failed = std::make_shared<QString>();
    QWebSocket *socket = _socket.get();
    QObject::connect(socket, &QWebSocket::connected, opened.get(), [opened] { opened->complete(); });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), opened.get(), [opened, failed, socket](QAbstractSocket::SocketError) {
        *failed = socket->errorString();
        opened->complete();
    });
    QObject::connect(socket, &QWebSocket::disconnected, opened.get(), [opened, failed] {
        // A failed handshake can report both an error and a disconnect; the check keeps the more
        // exact error text.
        if (failed->isEmpty()) *failed = QStringLiteral("connection closed during the handshake");
        opened->complete();
    });
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, opened.get(), [opened, &timedOut] {
        timedOut = true;
        opened->complete();
    });
    // The handlers and the timer are in place before open, so no early signal is missed and the
    // limit covers the whole handshake.
    limit.start(connectTimeout);
    socket->open(request, options);
    co_await opened->wait();
    limit.stop();
    // Keeps later signals from touching the handshake result and frees the handlers' shared
    // references, which would otherwise live as long as the socket.
    QObject::disconnect(socket, nullptr, opened.get(), nullptr);
    if (timedOut) {
        socket->abort();
        // User info and query are left out of the address because they can carry passwords or
        // tokens.
        throw McpTimeoutError(QStringLiteral("WebSocket connection to ") + _url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                                  QStringLiteral(" not open within ") + QString::number(connectTimeout.count()) + QStringLiteral("ms"),
                              connectTimeout.count());
    }
    // The event says just that the waiting is over; the socket's state tells whether it succeeded.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        throw StateError(QStringLiteral("WebSocket connection failed: ") + *failed);
    }
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        for (auto &m : messagesFromFrame(text)) _incoming.add(std::move(m));
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) {
        for (auto &m : messagesFromFrame(binaryFrameText(bytes))) _incoming.add(std::move(m));
    });
    // Errors after the handshake go to the listeners instead of being thrown. They do not end the
    // stream; the disconnected signal does.
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError) {
        _incoming.addError(std::make_exception_ptr(StateError(QStringLiteral("WebSocket error: ") + socket->errorString())));
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this] { _incoming.close(); });
}

QCoro::Task<void> McpWebSocketTransport::send(Json message) {
    if (_closed || !_socket || _socket->state() != QAbstractSocket::ConnectedState)
        throw StateError(QStringLiteral("McpWebSocketTransport is not open"));
    // The task completes once the frame is handed to the socket, not when the server has received
    // it.
    _socket->sendTextMessage(QString::fromStdString(message.dump()));
    co_return;
}

QCoro::Task<void> McpWebSocketTransport::close() {
    if (_closed) co_return;
    // Set before the wait below, so a second close returns at once and send is refused from here
    // on.
    _closed = true;
    if (_socket) {
        // Late frames are no longer delivered, and the stream is ended by the last statement here
        // instead of by the disconnected signal.
        _socket->disconnect(this);
        if (_socket->state() == QAbstractSocket::ConnectedState) {
            auto done = std::make_shared<OneShotEvent>();
            QObject::connect(_socket.get(), &QWebSocket::disconnected, done.get(), [done] { done->complete(); });
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, done.get(), [done] { done->complete(); });
            // A server that does not answer the closing handshake delays this by about one second
            // at most.
            limit.start(1000);
            _socket->close();
            co_await done->wait();
        } else {
            _socket->abort();
        }
    }
    _incoming.close();
}

}  // namespace tl
