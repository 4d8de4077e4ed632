#pragma once
// Carries HTTP requests from sockets to BackendService and answers them; hands WebSocket
// upgrades on "/realtime/v1/websocket" to the realtime hub. Each request's head is judged by the
// service as it arrives, so that a request refused on its head is answered without its body
// being received or kept.
#include <QAbstractHttpServer>
#include <QHostAddress>

namespace tl::backend {

class BackendService;

class BackendHttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit BackendHttpServer(BackendService &service, QObject *parent = nullptr);
    /// Listens on the address (loopback unless told otherwise); returns the port, 0 on failure.
    quint16 listenOn(quint16 port, const QHostAddress &address = QHostAddress::LocalHost);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    BackendService &_service;
};

}  // namespace tl::backend
