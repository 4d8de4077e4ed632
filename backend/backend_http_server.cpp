#include "backend_http_server.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <future>
#include <map>
#include <optional>

#include <unistd.h>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "backend_reader.h"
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

/// How a loop judges a request on its head: through its reader's connection on a loop of its
/// own thread, through the service's on the service's thread.
struct HeadJudge {
    const BackendService *service;
    BackendReader *reader;  // none on the service's thread
    /// Takes a plain read whose bytes were taken from the socket (see Connection::arrived); none
    /// on the service's thread.
    std::function<void(QTcpSocket *socket, const HttpRequest &head)> takeRead;
    std::optional<HttpResponse> operator()(const HttpRequest &head, qint64 bodyLength) const {
        return reader ? reader->refusalBeforeBody(head, bodyLength) : service->refusalBeforeBody(head, bodyLength);
    }
};

/// A read of rows without a body, which this code's own reading of the head serves whole.
bool isPlainRead(const HttpRequest &head) {
    return (head.method == "GET" || head.method == "HEAD") && head.path.startsWith(QLatin1String("/rest/v1/")) &&
           head.headers.contains("host") && !head.headers.contains("transfer-encoding") && !head.headers.contains("upgrade") &&
           head.headers.value("content-length", "0") == "0";
}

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
    static void follow(QTcpSocket *socket, const HeadJudge &judge) { new Connection(socket, &judge); }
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
    /// Whether a request before `number` is still unanswered.
    bool waitsBefore(quint64 number) const { return _next < number; }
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
    Connection(QTcpSocket *socket, const HeadJudge *judge) : QObject(socket), _socket(socket) {
        if (!judge) return;
        _takeRead = judge->takeRead;
        _framing.emplace(*judge, [service = judge->service](const HttpRequest &head) { return service->bodyLimit(head.path); });
        connect(socket, &QTcpSocket::readyRead, this, &Connection::arrived);
    }

    void arrived() {
        if (!_framing->upgraded()) acknowledgePromptly(_socket);
        const qint64 available = _socket->bytesAvailable();
        const qint64 fresh = std::max<qint64>(0, available - _unreadByServer);
        // The HTTP server has every request before these bytes and holds none of their bytes.
        const qsizetype headsBefore = _framing ? _framing->headsRead() : 0;
        const bool serverDone = available == fresh && _framing && _framing->betweenRequests() && qsizetype(_handedOver) == headsBefore;
        _arrived += fresh;
        _unreadByServer = available;
        if (fresh > 0 && !_refused && !_framing->upgraded()) {
            if (auto refusal = _framing->follow(QByteArrayView(_socket->peek(available)).last(fresh))) {
                refuse(*refusal);
            } else if (_takeRead && serverDone && _framing->headsRead() == headsBefore + 1 && _framing->betweenRequests() &&
                       isPlainRead(_framing->head())) {
                // One whole read without a body, and nothing else: it is served from this reading of
                // its head, and the HTTP server, which reads a head a byte at a time, never sees it.
                // A read transaction it left open holds nothing (it had every request before).
                if (_socket->isTransactionStarted()) _socket->commitTransaction();
                _socket->skip(available);
                _unreadByServer = 0;
                _takeRead(_socket, _framing->head());
                return;
            }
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
    std::function<void(QTcpSocket *, const HttpRequest &)> _takeRead;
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
    FollowingTcpServer(const HeadJudge &judge, QObject *parent) : QTcpServer(parent), _judge(judge) {}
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
        Connection::follow(socket, _judge);
        _added.append(socket);
        addPendingConnection(socket);
    }

private:
    const HeadJudge _judge;
    QList<QPointer<QTcpSocket>> _added;
};

bool wantsClose(const QHttpServerRequest &request) {
    return request.value("connection").toLower().contains("close");
}

HttpResponse internalFailure(const std::exception &e) {
    // A failure of the store (a full disk, a broken file) answers this request only.
    logLine(QStringLiteral("[backend] request failed: ") + QString::fromUtf8(e.what()));
    return HttpResponse::json(500, Json{{"code", "XX000"}, {"message", "internal failure"}, {"details", nullptr}, {"hint", nullptr}});
}

void logAnswer(const QByteArray &method, const QString &path, int status) {
    logLine(QStringLiteral("[backend] %1 %2 -> %3").arg(QString::fromLatin1(method), path).arg(status));
}

using Deliver = std::function<void(const HttpResponse &)>;

QCoro::Task<void> serve(BackendService *service, HttpRequest request, Deliver deliver) {
    const QByteArray method = request.method;
    const QString path = request.path;
    HttpResponse response;
    try {
        response = co_await service->handle(std::move(request));
    } catch (const std::exception &e) {
        response = internalFailure(e);
    }
    logAnswer(method, path, response.status);
    deliver(response);
}

}  // namespace

/// One event loop's HTTP server. The service's own loop listens and serves every request itself;
/// a loop on a thread of its own accepts from the same listening socket, answers the plain reads
/// with its reader, and hands everything else to the service's thread.
class HttpLoop : public QAbstractHttpServer {
public:
    HttpLoop(BackendService &service, std::unique_ptr<BackendReader> reader)
        : _service(service), _reader(std::move(reader)), _judge{&service, _reader.get(), {}} {
        if (_reader)
            _judge.takeRead = [this](QTcpSocket *socket, const HttpRequest &head) {
                Connection *connection = Connection::of(socket);
                const auto number = connection->handOver();
                if (!number) return;
                HttpRequest request = head;
                request.peerAddress = socket->peerAddress().toString();
                const bool close = request.header("connection").toLower().contains("close");
                dispatch(connection, socket, std::move(request), *number, close);
            };
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            while (hasPendingWebSocketConnections()) toRealtimeHub(nextPendingWebSocketConnection());
        });
    }

    /// Listens on the address; returns the port, 0 on failure.
    quint16 listen(quint16 port, const QHostAddress &address) {
        auto *server = new FollowingTcpServer(_judge, this);
        if (!server->listen(address, port)) {
            delete server;
            return 0;
        }
        take(server);
        return server->serverPort();
    }
    /// Accepts from a copy of a listening socket; on this loop's thread.
    bool acceptFrom(qintptr listening) {
        auto *server = new FollowingTcpServer(_judge, this);
        const int copy = ::dup(int(listening));
        if (copy < 0 || !server->setSocketDescriptor(copy)) {
            if (copy >= 0) ::close(copy);
            delete server;
            return false;
        }
        take(server);
        return true;
    }
    qintptr listeningDescriptor() const { return _server ? _server->socketDescriptor() : -1; }
    /// Leaves the accepting to the other loops.
    void pauseAccepting() { _server->pauseAccepting(); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        Connection *connection = Connection::of(socket);
        const auto number = connection->handOver();
        if (!number) return true;
        const QString path = request.url().path();
        if (path == QLatin1String("/realtime/v1/websocket") && request.value("upgrade").toLower() == "websocket")
            return true;  // the WebSocket hand-over follows
        HttpRequest req;
        req.method = methodName(request.method());
        req.path = path;
        req.query = parseQueryString(request.url().query(QUrl::FullyEncoded).toLatin1());
        for (const auto &[k, v] : request.headers()) req.headers.insert(k.toLower(), v);
        req.body = request.body();
        req.peerAddress = request.remoteAddress().toString();
        dispatch(connection, socket, std::move(req), *number, wantsClose(request));
        return true;
    }

    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override {
        Connection *connection = Connection::of(socket);
        if (const auto number = connection->handOver())
            connection->answer(*number, HttpResponse::json(404, Json{{"message", "Not found"}}), false, wantsClose(request));
    }

private:
    /// Answers request `number` of the connection: a plain read here (on a loop with a reader),
    /// everything else on the service's thread.
    void dispatch(Connection *connection, QTcpSocket *socket, HttpRequest req, quint64 number, bool close) {
        Deliver answer = [socket = QPointer<QTcpSocket>(socket), number, close, head = req.method == "HEAD"](const HttpResponse &response) {
            if (socket) Connection::of(socket)->answer(number, response, head, close);
        };
        if (!_reader) {
            serve(&_service, std::move(req), std::move(answer));
            return;
        }
        // A read behind a request still at the service's thread follows it there, so that it sees
        // what that request wrote.
        if (!connection->waitsBefore(number)) {
            std::optional<HttpResponse> response;
            try {
                response = _reader->serve(req);
            } catch (const std::exception &e) {
                response = internalFailure(e);
            }
            if (response) {
                logAnswer(req.method, req.path, response->status);
                answer(*response);
                return;
            }
        }
        // The answer comes back to this loop's thread, where the socket lives. Loops end only
        // while the service's thread waits for them (~BackendHttpServer), so `loop` is current there.
        QMetaObject::invokeMethod(
            &_service,
            [service = &_service, loop = QPointer<HttpLoop>(this), req = std::move(req), answer = std::move(answer)]() mutable {
                serve(service, std::move(req), [loop, answer = std::move(answer)](const HttpResponse &response) {
                    if (loop) QMetaObject::invokeMethod(loop, [answer, response] { answer(response); }, Qt::QueuedConnection);
                });
            },
            Qt::QueuedConnection);
    }

    void take(FollowingTcpServer *server) {
        _server = server;
        bind(server);
        server->watchAfterServer();
    }

    /// The hub serves its sockets on the service's thread: a socket accepted on another loop
    /// moves there with the connection under it, once the handshake that made it has returned
    /// (it still uses the connection here). The client may send its first frames as soon as
    /// the handshake is answered, before the hub has the socket: they are kept for it.
    void toRealtimeHub(std::unique_ptr<QWebSocket> socket) {
        if (!_reader) {
            _service.realtime().accept(std::move(socket));
            return;
        }
        RealtimeHub::holdEarlyFrames(*socket);
        QMetaObject::invokeMethod(this, [this, ws = socket.release()] { moveToHub(std::unique_ptr<QWebSocket>(ws)); },
                                  Qt::QueuedConnection);
    }
    void moveToHub(std::unique_ptr<QWebSocket> socket) {
        QThread *serviceThread = _service.thread();
        for (QTcpSocket *tcp : _server->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
            if (tcp->localPort() != socket->localPort() || tcp->peerPort() != socket->peerPort() ||
                tcp->peerAddress() != socket->peerAddress())
                continue;
            tcp->setParent(nullptr);
            tcp->moveToThread(serviceThread);
            socket->moveToThread(serviceThread);
            QMetaObject::invokeMethod(
                &_service, [service = &_service, ws = socket.release()] { service->realtime().accept(std::unique_ptr<QWebSocket>(ws)); },
                Qt::QueuedConnection);
            return;
        }
        logLine(QStringLiteral("[backend] realtime connection dropped: its connection was not found"));
        socket->abort();
    }

    BackendService &_service;
    std::unique_ptr<BackendReader> _reader;
    HeadJudge _judge;
    FollowingTcpServer *_server = nullptr;
};

/// A loop on a thread of its own; it is made, runs and ends on that thread.
struct BackendHttpServer::Worker : QThread {
    Worker(BackendService &service, qintptr listening) : _service(service), _listening(listening) {}
    ~Worker() override {
        quit();
        wait();
    }
    /// Starts the thread; false when its loop could not take connections (then it has ended).
    bool begin() {
        auto started = _started.get_future();
        start();
        if (started.get()) return true;
        wait();
        return false;
    }

private:
    void run() override {
        std::unique_ptr<HttpLoop> own;
        try {
            own = std::make_unique<HttpLoop>(_service, std::make_unique<BackendReader>(_service));
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] a server thread cannot read the database: ") + QString::fromUtf8(e.what()));
        }
        const bool ok = own && own->acceptFrom(_listening);
        _started.set_value(ok);
        if (ok) exec();
    }

    BackendService &_service;
    const qintptr _listening;
    std::promise<bool> _started;
};

BackendHttpServer::BackendHttpServer(BackendService &service, QObject *parent) : QObject(parent), _service(service) {}

BackendHttpServer::~BackendHttpServer() {
    _workers.clear();  // each ends its thread and waits for it
}

quint16 BackendHttpServer::listenOn(quint16 port, const QHostAddress &address) {
    auto own = std::make_unique<HttpLoop>(_service, nullptr);
    const quint16 bound = own->listen(port, address);
    if (bound == 0) return 0;
    _own = std::move(own);
    for (int i = 0; i < _service.options().serverThreads; ++i) {
        auto worker = std::make_unique<Worker>(_service, _own->listeningDescriptor());
        if (!worker->begin()) break;
        _workers.push_back(std::move(worker));
    }
    if (!_workers.empty()) _own->pauseAccepting();
    return bound;
}


}  // namespace tl::backend
