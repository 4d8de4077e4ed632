#include "backend_http_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>

#include <map>

#include "backend_service.h"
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
    if (!r.contentType.isEmpty()) out += "Content-Type: " + r.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    for (const auto &[k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!head) out += r.body;
    return out;
}

/// A connection stays open for the client's next request (no new connection per request) unless
/// the client asked to close it. Its answers leave in the order of its requests, also when a later
/// request is answered first (an earlier one waiting on a function's peer, say).
class AnswerOrder : public QObject {
public:
    static AnswerOrder *of(QTcpSocket *socket) {
        for (QObject *child : socket->children())
            if (auto *order = dynamic_cast<AnswerOrder *>(child)) return order;
        return new AnswerOrder(socket);
    }
    quint64 take() { return _issued++; }
    void answer(QTcpSocket *socket, quint64 number, const HttpResponse &r, bool head, bool close) {
        _ready.emplace(number, Ready{responseBytes(r, head, close), close});
        while (!_ready.empty() && _ready.begin()->first == _next) {
            const Ready ready = std::move(_ready.begin()->second);
            _ready.erase(_ready.begin());
            ++_next;
            socket->write(ready.bytes);
            if (ready.close) {
                _ready.clear();
                socket->flush();
                socket->disconnectFromHost();
                return;
            }
        }
        socket->flush();
    }

private:
    explicit AnswerOrder(QTcpSocket *socket) : QObject(socket) {}
    struct Ready {
        QByteArray bytes;
        bool close = false;
    };
    quint64 _issued = 0;
    quint64 _next = 0;
    std::map<quint64, Ready> _ready;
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
    if (socket) AnswerOrder::of(socket)->answer(socket, number, response, method == "HEAD", close);
}

}  // namespace

BackendHttpServer::BackendHttpServer(BackendService &service, QObject *parent)
    : QAbstractHttpServer(parent), _service(service) {
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (hasPendingWebSocketConnections()) _service.realtime().accept(nextPendingWebSocketConnection());
    });
}

quint16 BackendHttpServer::listenOn(quint16 port, const QHostAddress &address) { return listen(address, port); }

bool BackendHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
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
    const quint64 number = AnswerOrder::of(socket)->take();
    serve(&_service, std::move(req), QPointer<QTcpSocket>(socket), number, wantsClose(request));
    return true;
}

void BackendHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    AnswerOrder *order = AnswerOrder::of(socket);
    order->answer(socket, order->take(), HttpResponse::json(404, Json{{"message", "Not found"}}), false, wantsClose(request));
}

}  // namespace tl::backend
