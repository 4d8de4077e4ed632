#include "backend_http_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>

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

void writeResponse(QTcpSocket *socket, const HttpResponse &r, bool head) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + statusReason(r.status) + "\r\n";
    if (!r.contentType.isEmpty()) out += "Content-Type: " + r.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto &[k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    socket->write(out);
    if (!head) socket->write(r.body);
    socket->flush();
    socket->disconnectFromHost();
}

QCoro::Task<void> serve(BackendService *service, HttpRequest request, QPointer<QTcpSocket> socket) {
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
    if (socket) writeResponse(socket, response, method == "HEAD");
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
    serve(&_service, std::move(req), QPointer<QTcpSocket>(socket));
    return true;
}

void BackendHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket) {
    writeResponse(socket, HttpResponse::json(404, Json{{"message", "Not found"}}), false);
}

}  // namespace tl::backend
