#pragma once
// Carries HTTP requests from sockets to BackendService and answers them; hands WebSocket
// upgrades on "/realtime/v1/websocket" to the realtime hub. Each request's head is judged by the
// service as it arrives, so that a request refused on its head is answered without its body
// being received or kept.
//
// The connections are served by several event loops, each on a thread of its own, which all
// accept from the one listening socket. A loop answers plain reads of rows itself (see
// BackendReader), from this code's own reading of its head when it comes alone; every other
// request, and every realtime socket, goes to the service's own thread, so that the code that
// writes and announces changes runs on one thread. With no server threads in the options, the
// service's thread serves every connection.
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <vector>

namespace tl::backend {

class BackendService;
class HttpLoop;

class BackendHttpServer : public QObject {
    Q_OBJECT
public:
    explicit BackendHttpServer(BackendService &service, QObject *parent = nullptr);
    ~BackendHttpServer() override;
    /// Listens on the address (loopback unless told otherwise); returns the port, 0 on failure.
    quint16 listenOn(quint16 port, const QHostAddress &address = QHostAddress::LocalHost);

private:
    struct Worker;
    BackendService &_service;
    std::unique_ptr<HttpLoop> _own;  // on the service's thread: it listens, and serves when no worker does
    std::vector<std::unique_ptr<Worker>> _workers;
};

}  // namespace tl::backend
