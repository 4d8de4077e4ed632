#include "backend_http_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <map>
#include <optional>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "backend_service.h"
#include "request_framing.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

QByteArray responseBytes(const HttpResponse &r, bool head, bool close) {
    QByteArray out;
    out.reserve(160 + (head ? 0 : r.body.size()));
    out += "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + statusReason(r.status) + "\r\n";
    // A header of outside text that could end its line (and so add headers or start the body)
    // is left out.
    if (!r.contentType.isEmpty())
        out += "Content-Type: " + (isSafeHeaderText(r.contentType) ? r.contentType : QByteArray("application/octet-stream")) + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    for (const auto &[k, v] : r.headers) {
        if (isSafeHeaderText(k) && isSafeHeaderText(v)) out += k + ": " + v + "\r\n";
        else logLine(QStringLiteral("[backend] header left out of an answer: ") + QString::fromLatin1(k.left(64).toPercentEncoding()));
    }
    out += "\r\n";
    if (!head) out += r.body;
    return out;
}

/// Acknowledges what has arrived at once. A connection that has answered a request expects to
/// carry its acknowledgements on the next answer and holds them back (up to 40 ms); a client
/// that writes a large body in pieces waits for that acknowledgement before its last, short
/// piece, so every large request would wait out the delay before it is whole. The kernel goes
/// back to delaying on its own, so this is asked again on every arrival.
void acknowledgePromptly(QTcpSocket *socket) {
#ifdef Q_OS_LINUX
    const int on = 1;
    setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    Q_UNUSED(socket);
#endif
}

/// How long the body of a request refused on its head is still read (and dropped) before its
/// connection is closed: a connection closed with input unread is reset, and the client could
/// lose the answer.
constexpr int kRefusedBodyGraceMs = 5000;
/// What a connection keeps of its input after a refusal, when nothing reads it any more.
constexpr qint64 kRefusedReadBufferBytes = 64 * 1024;

/// One client connection. It stays open for the client's next request (no new connection per
/// request) unless the client asked to close it. Its answers leave in the order of its requests,
/// also when a later request is answered first (an earlier one waiting on a function's peer, say).
/// Each request's head is judged as it arrives, ahead of the HTTP server's parser, which keeps a
/// whole body before it hands a request over: a request refused on its head (a body over the
/// limit, no key) is answered at once, and its bytes are dropped as they come, never kept.
class Connection : public QObject {
public:
    /// Follows the requests of a new connection; called before the HTTP server has the socket, so
    /// that this reads each arrival first.
    static void follow(QTcpSocket *socket, const BackendService &service) { new Connection(socket, &service); }
    static Connection *of(QTcpSocket *socket) {
        for (QObject *child : socket->children())
            if (auto *connection = dynamic_cast<Connection *>(child)) return connection;
        return new Connection(socket, nullptr);
    }
    /// Called once the HTTP server reads the socket: from then on, what it leaves unread is known.
    void watchServerReads() {
        connect(_socket, &QTcpSocket::readyRead, this, [this] {
            _unreadByServer = _socket->bytesAvailable();
            dropPastRefusal();
        });
    }
    /// The place in the answer order of the next request the HTTP server hands over; none for
    /// one refused (and answered) on its head already.
    std::optional<quint64> handOver() {
        const quint64 index = _handedOver++;
        if (_refused && qint64(index) >= _framing->refusedRequest()) return std::nullopt;
        return index;
    }
    void answer(quint64 number, const HttpResponse &r, bool head, bool close) {
        _ready.emplace(number, Ready{responseBytes(r, head, close), close});
        while (!_ready.empty() && _ready.begin()->first == _next) {
            const Ready ready = std::move(_ready.begin()->second);
            _ready.erase(_ready.begin());
            ++_next;
            _socket->write(ready.bytes);
            if (ready.close) {
                _ready.clear();
                _closing = true;
                closeWhenDone();
                return;
            }
        }
        _socket->flush();
    }

private:
    Connection(QTcpSocket *socket, const BackendService *service) : QObject(socket), _socket(socket) {
        if (!service) return;
        _framing.emplace([service](const HttpRequest &head, qint64 length) { return service->refusalBeforeBody(head, length); },
                         [service](const HttpRequest &head) { return service->bodyLimit(head.path); });
        connect(socket, &QTcpSocket::readyRead, this, &Connection::arrived);
    }

    void arrived() {
        if (!_framing->upgraded()) acknowledgePromptly(_socket);
        const qint64 available = _socket->bytesAvailable();
        const qint64 fresh = std::max<qint64>(0, available - _unreadByServer);
        _arrived += fresh;
        _unreadByServer = available;
        if (fresh > 0 && !_refused && !_framing->upgraded()) {
            if (auto refusal = _framing->follow(QByteArrayView(_socket->peek(available)).last(fresh))) refuse(*refusal);
        }
        dropPastRefusal();
    }

    /// Answers a request refused on its head. The requests before it may still be waiting to be
    /// read by the server (they came in the same bytes): it reads them, and does not serve the
    /// refused one (`handOver`).
    void refuse(const HttpResponse &refusal) {
        const HttpRequest &head = _framing->head();
        logLine(QStringLiteral("[backend] %1 %2 -> %3 (refused on its head)")
                    .arg(QString::fromLatin1(head.method), head.path)
                    .arg(refusal.status));
        _refused = true;
        _socket->setReadBufferSize(kRefusedReadBufferBytes);
        QTimer::singleShot(kRefusedBodyGraceMs, this, [this] {
            _graceOver = true;
            closeWhenDone();
        });
        answer(quint64(_framing->refusedRequest()), refusal, head.method == "HEAD", true);
    }

    /// Once the server has read up to the refused request, drops everything from there on.
    void dropPastRefusal() {
        if (!_refused || _arrived - _unreadByServer < _framing->refusedAt()) return;
        // The server reads within a transaction, which keeps every byte until its request is whole.
        if (_socket->isTransactionStarted()) _socket->commitTransaction();
        _socket->skip(_socket->bytesAvailable());
        _unreadByServer = 0;
        closeWhenDone();
    }

    /// Closes once the last answer is out and a refused request's body has come (or its time is
    /// up); after the server's reader has had the current arrival.
    void closeWhenDone() {
        if (!_closing) return;
        const qint64 bodyEnd = _refused ? _framing->refusedBodyEnd() : 0;
        if (_refused && !_graceOver && (bodyEnd < 0 || _arrived < bodyEnd)) return;
        _closing = false;
        QTimer::singleShot(0, _socket, [socket = _socket] {
            socket->flush();
            socket->disconnectFromHost();
        });
    }

    struct Ready {
        QByteArray bytes;
        bool close = false;
    };
    QTcpSocket *_socket;
    std::optional<RequestFraming> _framing;
    qint64 _arrived = 0;         // bytes that came over the connection
    qint64 _unreadByServer = 0;  // of them, not read by the HTTP server when last seen
    bool _refused = false;
    bool _graceOver = false;
    bool _closing = false;
    quint64 _handedOver = 0;
    quint64 _next = 0;
    std::map<quint64, Ready> _ready;
};

/// Gives every new connection its Connection before the HTTP server takes the socket, and has it
/// watch the server's reads once the server has it (`newConnection`, connected after the server's
/// own handler by `watchAfterServer`).
class FollowingTcpServer : public QTcpServer {
public:
    FollowingTcpServer(const BackendService &service, QObject *parent) : QTcpServer(parent), _service(service) {}
    void watchAfterServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            for (const QPointer<QTcpSocket> &socket : std::exchange(_added, {}))
                if (socket) Connection::of(socket)->watchServerReads();
        });
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        Connection::follow(socket, _service);
        _added.append(socket);
        addPendingConnection(socket);
    }

private:
    const BackendService &_service;
    QList<QPointer<QTcpSocket>> _added;
};

bool wantsClose(const QHttpServerRequest &request) {
    return request.value("connection").toLower().contains("close");
}

QCoro::Task<void> serve(BackendService *service, HttpRequest request, QPointer<QTcpSocket> socket, quint64 number,
                        bool close) {
    const QByteArray method = request.method;
    const QString path = request.path;
    HttpResponse response;
    try {
        response = co_await service->handle(std::move(request));
    } catch (const std::exception &e) {
        // A failure of the store (a full disk, a broken file) answers this request only.
        logLine(QStringLiteral("[backend] request failed: ") + QString::fromUtf8(e.what()));
        response = HttpResponse::json(500, Json{{"code", "XX000"}, {"message", "internal failure"}, {"details", nullptr},
                                                {"hint", nullptr}});
    }
    logLine(QStringLiteral("[backend] %1 %2 -> %3").arg(QString::fromLatin1(method), path).arg(response.status));
    if (socket) Connection::of(socket)->answer(number, response, method == "HEAD", close);
}

}  // namespace

BackendHttpServer::BackendHttpServer(BackendService &service, QObject *parent)
    : QAbstractHttpServer(parent), _service(service) {
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (hasPendingWebSocketConnections()) _service.realtime().accept(nextPendingWebSocketConnection());
    });
}

quint16 BackendHttpServer::listenOn(quint16 port, const QHostAddress &address) {
    auto *server = new FollowingTcpServer(_service, this);
    if (!server->listen(address, port)) {
        delete server;
        return 0;
    }
    bind(server);
    server->watchAfterServer();
    return server->serverPort();
}

bool BackendHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const auto number = Connection::of(socket)->handOver();
    if (!number) return true;
    const QString path = request.url().path();
    if (path == QLatin1String("/realtime/v1/websocket") &&
        request.value("upgrade").toLower() == "websocket")
        return true;  // the WebSocket hand-over follows
    HttpRequest req;
    req.method = methodName(request.method());
    req.path = path;
    req.query = parseQueryString(request.url().query(QUrl::FullyEncoded).toLatin1());
    for (const auto &[k, v] : request.headers()) req.headers.insert(k.toLower(), v);
    req.body = request.body();
    req.peerAddress = request.remoteAddress().toString();
    serve(&_service, std::move(req), QPointer<QTcpSocket>(socket), *number, wantsClose(request));
    return true;
}

void BackendHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    Connection *connection = Connection::of(socket);
    if (const auto number = connection->handOver())
        connection->answer(*number, HttpResponse::json(404, Json{{"message", "Not found"}}), false, wantsClose(request));
}

}  // namespace tl::backend
